#pragma once

#include <QCoroTask>
#include <QDialog>
#include <QPointer>

class QLabel;
class QLineEdit;
class QPushButton;

namespace zhixiu {

class ChatClient;

// "修改密码": the old and the new password; a refusal stays in the dialog with both fields as
// typed. Finishes with Accepted once the service took the new password.
class ChangePasswordDialog : public QDialog
{
    Q_OBJECT

public:
    static constexpr int kMinimumLength = 10;

    ChangePasswordDialog(ChatClient &client, QWidget *parent = nullptr);

    bool busy() const { return m_busy; }
    QString error() const { return m_error; }

protected:
    void reject() override;

private:
    QCoro::Task<void> submit();
    void refresh();

    QPointer<ChatClient> m_client;
    QLineEdit *m_old;
    QLineEdit *m_new;
    QLabel *m_errorText;
    QPushButton *m_cancel;
    QPushButton *m_save;
    bool m_busy = false;
    QString m_error;
};

// Shows the dialog over `context`; true when the password was changed.
QCoro::Task<bool> changePassword(QWidget *context, ChatClient &client);

} // namespace zhixiu
