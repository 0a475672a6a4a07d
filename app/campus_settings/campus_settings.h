#pragma once

#include "campus_page/tqu_browser_page.h"
#include "campus_settings/campus_consent_ledger.h"
#include "platform/platform.h"
#include "service/campus_api.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zhixiu {

class ChatClient;

namespace campus {
class TquSession;
}

struct CampusSettingsOptions
{
    // For the campus browser screens the section opens.
    campus::TquBrowserPageOptions browser;
};

// The campus section of the settings screen: the university login through the campus browser,
// the user's separate grants of campus data to the service (timetable, complete timetable,
// grades, the three campus services), the timetable and grade syncs, and the logout. Every
// grant that lets data leave the device is confirmed first. It finds the navigator for the
// campus browser among its ancestors.
class CampusSettings : public QWidget
{
    Q_OBJECT

public:
    using Action = std::function<QCoro::Task<void>()>;

    CampusSettings(ChatClient &client, QString username, platform::Platform platform,
                   CampusSettingsOptions options = {}, QWidget *parent = nullptr);
    ~CampusSettings() override;

    // The preferences key that keeps, across restarts, the source id of a login forgotten on
    // this device while the service could not be told.
    static QString revocationKey(const QString &storageKey);

    QCoro::Task<void> load();
    // Runs one action at a time with every control disabled; a second call meanwhile does
    // nothing. A failure becomes the error text.
    QCoro::Task<void> run(Action action);
    // A non-blocking question; true only for the confirm button.
    QCoro::Task<bool> confirm(QString title, QString body, QString confirmLabel);
    QCoro::Task<void> login();
    QCoro::Task<void> logout();
    QCoro::Task<void> updateLogin();
    QCoro::Task<void> authorize(bool enabled, bool full);
    QCoro::Task<void> authorizeGrades(bool enabled);
    QCoro::Task<void> changeAccess(bool value);
    QCoro::Task<void> changeFull(bool value);
    QCoro::Task<void> changeGrades(bool value);
    QCoro::Task<void> changeService(QString key, bool value);
    QCoro::Task<void> changeUnreadDetail(bool value);
    QCoro::Task<void> connectService(QString key, bool allowUnreadDetail = false);
    QCoro::Task<void> revokeGrades();
    QCoro::Task<void> revokeServices();
    QCoro::Task<void> sync();
    QCoro::Task<void> syncGrades();
    campus_api::ServiceState serviceState(const QString &key) const;
    // The block of one campus service: its switch, the unread-detail switch of the messages,
    // and the reconnect button.
    QWidget *serviceTile(const QString &key);

    bool loading() const;
    bool busy() const;
    std::optional<QString> error() const;
    campus_api::TimetableState timetableState() const;
    campus_api::GradesState gradesState() const;
    std::shared_ptr<campus::TquSession> session() const;
    // What the service holds under the user's grants and what this device sent, newest first.
    std::vector<ConsentLedgerRow> ledger() const;

    // What the section works on; outlives the widget while an action that began still runs.
    struct Model;

Q_SIGNALS:
    // An action began (true) or ended (false).
    void busyChanged(bool busy);

private:
    void build();
    void rebuild();
    void bind(std::function<void()> sync) { m_bindings.push_back(std::move(sync)); }
    bool supported() const;
    bool loggedIn() const;
    bool ownDevice() const;
    // The pending revocation of a login forgotten while the service was out of reach.
    QCoro::Task<void> settleRevocation();
    QCoro::Task<std::optional<QVariant>> browse(campus::TquBrowserPage::Parameters parameters);

    std::shared_ptr<Model> m_model;
    CampusSettingsOptions m_options;
    std::vector<std::function<void()>> m_bindings;
    QWidget *m_loadingView = nullptr;
    QWidget *m_content = nullptr;
    QWidget *m_terms = nullptr;
    QWidget *m_ledger = nullptr;
};

} // namespace zhixiu
