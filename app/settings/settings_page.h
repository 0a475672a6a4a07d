#pragma once

#include "settings/settings_form.h"
#include "ui/icons.h"
#include "ui/page.h"

#include <QCoroTask>
#include <QPointer>
#include <QRgb>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTabBar;
class QVBoxLayout;

namespace zhixiu {

class CampusSettings;
class Session;
class TextLimit;

namespace ui {
class ListRow;
class NavigationRail;
class SwitchRow;
} // namespace ui

// What the conversation screen hands to the settings screen besides the session.
struct SettingsHandover
{
    std::function<QCoro::Task<void>()> signOut;
    std::function<void()> help;
    // Run after the settings screen has closed: shows the attention debug panel.
    std::function<void()> attentionDebug;
    // The theme in use is dark.
    bool dark = false;
    // Switches the whole application between dark and light at once.
    std::function<void(bool)> setDark;
};

// The settings screen: eight pages behind a navigation rail (wide) or a tab bar (narrow). It
// loads the account's settings record and identity, edits the record on pages 1 to 3, saves it
// back with its version and asks before unsaved edits are left behind.
class SettingsPage : public ui::Page
{
    Q_OBJECT

public:
    static constexpr int kPageCount = 8;
    // From this width on the pages are listed in a rail at the side.
    static constexpr int kWideWidth = 800;
    static constexpr int kContentWidth = 720;

    SettingsPage(Session &session, SettingsHandover handover, QWidget *parent = nullptr);

    // Reads the settings record, then the identity; a failure shows the error view.
    QCoro::Task<void> load();
    // Saves the record; true when the service took it. An appearance-only save sends the last
    // loaded or saved record with the current dark mode and leaves other edits unsaved.
    QCoro::Task<bool> save(bool appearanceOnly = false);
    void selectPage(int index);
    // Leaves after the unsaved-changes guard and then runs `followUp`, if any.
    QCoro::Task<void> exitSettings(std::function<void()> followUp = {});
    // The unsaved-changes guard: true when the screen may close.
    QCoro::Task<bool> confirmExit();
    // Runs a user's change and marks the settings unsaved.
    void edit(const std::function<void()> &change);
    // Sends a test notification and shows how it went, with a way to the notification settings.
    QCoro::Task<void> testNotification();
    // The password change (true) or the sign-out, behind the unsaved-changes guard.
    QCoro::Task<void> accountAction(bool passwordChange);

    int pageIndex() const { return m_pageIndex; }
    bool loading() const { return m_loading; }
    bool unsaved() const { return m_unsaved; }
    bool saving() const { return m_saving; }
    bool accountBusy() const { return m_accountBusy; }
    bool testingNotification() const { return m_testingNotification; }
    bool wide() const { return width() >= kWideWidth; }
    const SettingsForm &form() const { return m_form; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void initState();
    QWidget *buildBody();
    QWidget *buildSaveBar();
    // Brings every control in line with the state; the pages hold no state of their own.
    void refresh();
    void bind(std::function<void()> sync) { m_bindings.push_back(std::move(sync)); }
    bool shown() const;
    void notice(const QString &text);
    SettingsTexts texts() const;
    QCoro::Task<bool> mayPop();
    // Takes `record` as the one the pages edit, except for the `kept` keys, whose fields keep
    // what the user put in them. A value of the wrong type sets the record error.
    void takeRecord(const nlohmann::ordered_json &record, const QStringList &kept = {});
    // After a save was refused as based on an old version: reads the newer record and lays
    // the fields the user changed over it, still unsaved.
    QCoro::Task<void> mergeNewerRecord(bool appearanceOnly);
    QCoro::Task<void> readAppVersion();
    QCoro::Task<void> chooseColor(QRgb color);
    QCoro::Task<void> chooseCloseBehavior(QString name);

    // Page content and the pieces the pages share.
    QWidget *account();
    QWidget *profile();
    QWidget *relationship();
    QWidget *privacy();
    QWidget *appearance();
    QWidget *network();
    QWidget *campus();
    // Puts the campus section in place once the account's user name is known.
    void showCampus();
    QWidget *aboutPage();
    // The device's own notification choices.
    QWidget *notificationChoices();
    QWidget *formCard(const QString &title, const QList<QWidget *> &controls);
    QWidget *selectField(const QString &label, const QStringList &options,
                         std::function<QString()> current, std::function<void(QString)> setter);
    QWidget *quietTimeEditor(std::function<QString()> label, std::function<int()> time,
                             std::function<void(int)> setter);
    // A field with a code-point limit and its counter; `label` above it unless empty.
    QWidget *textField(QWidget *editor, const QString &name, const QString &hint,
                       const QString &label, int limit, TextLimit *&limitOut);
    ui::SwitchRow *switchRow(const QString &title, const QString &subtitle,
                             bool SettingsForm::*value);
    // A row that does something when activated; `opensPage` shows a chevron.
    ui::ListRow *tile(const QString &title, const QString &name, ui::Icon icon,
                      const QString &subtitle = QString(), bool opensPage = false);

    QPointer<Session> m_session;
    SettingsHandover m_handover;

    SettingsForm m_form;
    QString m_username = QStringLiteral("预览账号");
    bool m_development = false;
    bool m_admin = false;
    // The installed version once read; none while reading and when there is none.
    std::optional<QString> m_appVersion;
    bool m_appVersionRead = false;
    bool m_testingNotification = false;
    qint64 m_version = 0;
    nlohmann::ordered_json m_snapshot = nlohmann::ordered_json::object();
    int m_pageIndex = 0;
    bool m_loading = true;
    std::optional<QString> m_loadError;
    // The record holds a value of the wrong type: the pages that edit it show this instead.
    std::optional<QString> m_recordError;
    bool m_unsaved = false;
    bool m_saving = false;
    bool m_exiting = false;
    bool m_exitDialogOpen = false;
    bool m_accountBusy = false;
    // Counts edits, so a save knows whether any came while it ran.
    quint64 m_edits = 0;
    // Dark mode was switched while another save ran.
    bool m_darkWaiting = false;

    QLineEdit *m_name = nullptr;
    QPlainTextEdit *m_about = nullptr;
    QPlainTextEdit *m_instructions = nullptr;
    TextLimit *m_nameLimit = nullptr;
    TextLimit *m_aboutLimit = nullptr;
    TextLimit *m_instructionsLimit = nullptr;

    QTabBar *m_tabs = nullptr;
    ui::NavigationRail *m_rail = nullptr;
    QWidget *m_railDivider = nullptr;
    QStackedWidget *m_states = nullptr;
    QLabel *m_loadErrorText = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_content = nullptr;
    QVBoxLayout *m_contentColumn = nullptr;
    QLabel *m_pageTitle = nullptr;
    QList<QWidget *> m_pages;
    QWidget *m_recordErrorView = nullptr;
    QWidget *m_campusHolder = nullptr;
    QPointer<CampusSettings> m_campus;
    QWidget *m_saveBar = nullptr;
    QLabel *m_unsavedText = nullptr;
    QPushButton *m_saveButton = nullptr;
    std::vector<std::function<void()>> m_bindings;
};

} // namespace zhixiu
