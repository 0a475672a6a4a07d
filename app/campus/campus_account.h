#pragma once

#include "campus/campus_upload_log.h"
#include "campus/class_timetable.h"
#include "campus/tqu_visit.h"
#include "platform/platform.h"
#include "service/campus_api.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zhixiu {
class ChatClient;
}

namespace zhixiu::campus {

class TquSession;

// The consents the user gives in the campus section, as the service records them.
inline const QString kTimetableConsent = QStringLiteral("tqu-timetable-v1");
inline const QString kServiceConsent = QStringLiteral("tqu-server-query-v1");

// The service's state of each campus service, by key; a key it did not name reads as the
// defaults.
using ServiceStates = QMap<QString, campus_api::ServiceState>;
ServiceStates readServiceStates(const nlohmann::ordered_json &services);

// A visitor for the background repair: its screen may refuse a visit (not in front, another
// screen on top). A visit that made way, or was cancelled before the user could have meant it,
// answers with `retry`; an absent answer is the user's dismissal.
class TquRepairVisitor : public TquVisitor
{
public:
    virtual bool canVisit() const = 0;
};

struct CampusAccountOptions
{
    // How long a service whose background visit failed is left alone, per service version.
    std::chrono::milliseconds pause {120'000};
    // Empty: the current time.
    std::function<QDateTime()> clock;
};

// The campus connection of one signed-in account: the account's one TquSession, the grants the
// service holds (timetable, grades, the campus services), this device's log of what it sent,
// and every operation on them. An operation that needs the university takes the visitor that
// opens the campus browser for it. One operation runs at a time; its failure becomes `error`.
class CampusAccount : public QObject
{
    Q_OBJECT

public:
    // Without `username` the account asks the service for it when it first needs it.
    CampusAccount(ChatClient &client, platform::Platform platform,
                  std::optional<QString> username = std::nullopt, CampusAccountOptions options = {},
                  QObject *parent = nullptr);
    ~CampusAccount() override;

    // The preferences key that keeps, across restarts, the source id of a login forgotten on
    // this device while the service could not be told.
    static QString revocationKey(const QString &storageKey);
    // The secure-store key of the device's copy of the last timetable read, beside the campus
    // records.
    static QString classTimetableKey(const QString &storageKey);

    const platform::Platform &platform() const;
    // The university login can be made on this platform.
    bool supported() const;
    // None until the account knows its user name, and none where unsupported.
    std::shared_ptr<TquSession> session() const;
    bool loggedIn() const;
    // Logged in, and this device's login feeds the timetable.
    bool ownDevice() const;
    bool loading() const;
    bool busy() const;
    std::optional<QString> error() const;
    campus_api::TimetableState timetable() const;
    campus_api::GradesState grades() const;
    campus_api::ServiceState service(const QString &key) const;
    ServiceStates services() const;
    // The source id of a login this device forgot while the service could not be told; the
    // grants it fed are leaving.
    std::optional<QString> leavingSource() const;
    // Whether this device handed the service's session over under its current login.
    bool grantedHere(const QString &key) const;
    std::vector<CampusUpload> uploads() const;
    // A copy of the timetable is on this device, as far as the account has read.
    bool hasClassTimetable() const;
    // The device's copy of the last timetable read; none without one. Throws SecureStoreError as
    // the store does.
    QCoro::Task<std::optional<ClassTimetable>> classTimetable();

    // The device's records, then the service's grants; settles a pending revocation.
    QCoro::Task<void> load();
    // Revokes what a login forgotten offline fed, once the service can be told.
    QCoro::Task<void> settleRevocation();

    // The operations below run one at a time; a call while one runs does nothing and answers
    // false. A failure becomes `error` and answers false; a cancelled visit answers false.
    QCoro::Task<bool> login(TquVisitor &visitor);
    QCoro::Task<bool> updateLogin(TquVisitor &visitor);
    QCoro::Task<bool> logout();
    QCoro::Task<bool> setRememberLogin(bool value);
    QCoro::Task<bool> setTimetableAccess(bool enabled, bool full);
    QCoro::Task<bool> setGradesAccess(bool enabled);
    QCoro::Task<bool> closeService(QString key);
    QCoro::Task<bool> connectService(TquVisitor &visitor, QString key,
                                     bool allowUnreadDetail = false);
    QCoro::Task<bool> syncTimetable(TquVisitor &visitor);
    QCoro::Task<bool> syncGrades(TquVisitor &visitor);

    // One pass over the campus services: each one this device granted that the service reports
    // as needing a new login gets a background visit and, with its result, a new hand-over.
    // Never fails.
    QCoro::Task<void> repair(std::shared_ptr<TquRepairVisitor> visitor);
    bool repairing() const;
    // Source id, ":" and revision of the campus login whose prompt the user dismissed.
    std::optional<QString> dismissed() const;
    // Per service key, ":" and version: the time before which that service is not retried.
    QHash<QString, QDateTime> suppressed() const;
    // A new screen hosts the repairs: it may ask again what an earlier one was told.
    void resetRepairs();

    struct State;

Q_SIGNALS:
    // Any state above changed.
    void changed();

private:
    std::shared_ptr<State> m_state;
};

} // namespace zhixiu::campus
