#pragma once

#include "ui/page.h"

#include <QCoroTask>
#include <QPointer>

#include <functional>

class QCheckBox;
class QLabel;

namespace zhixiu {

class Session;

// What the conversation screen hands to the settings screen besides the session.
struct SettingsHandover
{
    std::function<QCoro::Task<void>()> signOut;
    std::function<void()> help;
    // Run after the settings screen has closed: shows the attention debug panel.
    std::function<void()> attentionDebug;
    // The theme in use is dark.
    bool dark = false;
};

// The settings screen as far as it goes today: the account, dark mode, the help and sign-out.
class SettingsPage : public ui::Page
{
    Q_OBJECT

public:
    SettingsPage(Session &session, SettingsHandover handover, QWidget *parent = nullptr);

private:
    QCoro::Task<void> showAccount();

    QPointer<Session> m_session;
    SettingsHandover m_handover;
    QLabel *m_account;
    QCheckBox *m_dark;
};

} // namespace zhixiu
