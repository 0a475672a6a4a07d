#pragma once

#include "chat/chat_page.h"
#include "ui/page.h"

class QCheckBox;
class QLabel;

namespace zhixiu {

// The settings screen as far as it goes today: the account, dark mode, the help and sign-out.
class SettingsPage : public ui::Page
{
    Q_OBJECT

public:
    explicit SettingsPage(SettingsHandover handover, QWidget *parent = nullptr);

private:
    QCoro::Task<void> showAccount();

    SettingsHandover m_handover;
    QLabel *m_account;
    QCheckBox *m_dark;
};

} // namespace zhixiu
