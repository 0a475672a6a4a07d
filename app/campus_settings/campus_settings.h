#pragma once

#include "campus/campus_account.h"
#include "campus_page/tqu_browser_page.h"
#include "campus_page/tqu_visitors.h"
#include "campus_settings/campus_consent_ledger.h"
#include "service/campus_api.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zhixiu {

namespace campus {
class TquSession;
}

struct CampusSettingsOptions
{
    // For the campus browser screens the section opens.
    campus::TquBrowserPageOptions browser;
};

// The campus section of the settings screen, a view over the session's campus account: the
// university login through the campus browser, the user's separate grants of campus data to the
// service (timetable, complete timetable, grades, the three campus services), the timetable and
// grade syncs, and the logout. Every grant that lets data leave the device is confirmed first.
// Its visits push the campus browser onto the navigator it finds among its ancestors.
class CampusSettings : public QWidget
{
    Q_OBJECT

public:
    CampusSettings(campus::CampusAccount &account, CampusSettingsOptions options = {},
                   QWidget *parent = nullptr);
    ~CampusSettings() override;

    QCoro::Task<void> load();
    // A non-blocking question; true only for the confirm button.
    QCoro::Task<bool> confirm(QString title, QString body, QString confirmLabel);
    QCoro::Task<void> login();
    QCoro::Task<void> logout();
    QCoro::Task<void> updateLogin();
    QCoro::Task<void> changeAccess(bool value);
    QCoro::Task<void> changeFull(bool value);
    QCoro::Task<void> changeGrades(bool value);
    QCoro::Task<void> changeService(QString key, bool value);
    QCoro::Task<void> changeUnreadDetail(bool value);
    QCoro::Task<void> connectService(QString key, bool allowUnreadDetail = false);
    QCoro::Task<void> sync();
    QCoro::Task<void> syncGrades();
    campus_api::ServiceState serviceState(const QString &key) const;
    // The block of one campus service: its switch, the unread-detail switch of the messages,
    // and the reconnect button.
    QWidget *serviceTile(const QString &key);

    campus::CampusAccount &account() const { return *m_account; }
    bool loading() const;
    bool busy() const;
    std::optional<QString> error() const;
    campus_api::TimetableState timetableState() const;
    campus_api::GradesState gradesState() const;
    std::shared_ptr<campus::TquSession> session() const;
    // What the service holds under the user's grants and what this device sent, newest first.
    std::vector<ConsentLedgerRow> ledger() const;

    // A question put before an action.
    struct Question
    {
        QString title;
        QString body;
        QString confirmLabel;
    };
    using Action = std::function<QCoro::Task<bool>(campus::CampusAccount &, campus::TquVisitor &)>;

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
    // A grant fed by a login this device forgot offline: on its way out.
    bool leaving(const std::optional<QString> &source) const;
    // Asks each question in turn, then runs `action` on the account unless one was answered
    // no; nothing while an action runs. `done` is the notice of a finished action; a failure is
    // shown as a notice too, since the error line may lie out of view.
    QCoro::Task<void> confirmThenRun(std::vector<Question> questions, Action action,
                                     QString done = {});

    QPointer<campus::CampusAccount> m_account;
    CampusSettingsOptions m_options;
    std::shared_ptr<campus::NavigatorVisitor> m_visitor;
    std::vector<std::function<void()>> m_bindings;
    bool m_wasBusy = false;
    QWidget *m_loadingView = nullptr;
    QWidget *m_content = nullptr;
    QWidget *m_terms = nullptr;
    QWidget *m_ledger = nullptr;
};

} // namespace zhixiu
