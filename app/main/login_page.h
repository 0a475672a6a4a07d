#pragma once

#include "platform/platform.h"
#include "session/session.h"
#include "session/sign_in.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <optional>

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;

namespace zhixiu {

namespace ui {
class Navigator;
} // namespace ui

// Decides whether the user is signed in: restores a kept sign-in or shows the sign-in form,
// makes the session of every sign-in and signs out again.
class LoginGate : public QWidget
{
    Q_OBJECT
public:
    // Places itself as the navigator's first screen.
    LoginGate(platform::Platform platform, ui::Navigator &navigator);
    ~LoginGate() override;

    QCoro::Task<void> restore();
    QCoro::Task<void> loadOptions(QPointer<ChatClient> client);
    QCoro::Task<void> login();
    ChatClient *makeClient();
    void enter(ChatClient *client);
    QCoro::Task<void> leave(bool expired = false);

    bool restoring() const { return m_restoring; }
    bool busy() const { return m_busy; }
    bool signedIn() const { return m_session != nullptr; }
    bool registrationEnabled() const { return m_registrationEnabled; }
    std::optional<QString> error() const { return m_error; }
    int generation() const { return m_generation; }
    // The client of the current attempt or sign-in.
    ChatClient *client() const;
    ChatStore *store() const;
    Session *session() const { return m_session; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void buildForm();
    // The centred progress indicator, made the first time a lookup has to wait.
    QWidget *progressScreen();
    void build();
    // The eye button's icon in the theme's colours.
    void paintEye();
    void togglePasswordHidden();
    void openRegistration();
    // The proxy may be what keeps the service out of reach: it is set before signing in too.
    void openNetworkSettings();
    // Closes a client that never became a session's and deletes it.
    static void discard(ChatClient *client);

    platform::Platform m_platform;
    ui::Navigator &m_navigator;

    // The client of the current attempt; once signed in, the session owns it.
    QPointer<ChatClient> m_client;
    QPointer<Session> m_session;
    bool m_restoring = true;
    bool m_busy = false;
    bool m_passwordHidden = true;
    bool m_registrationEnabled = false;
    std::optional<QString> m_error;
    int m_generation = 0;

    QStackedLayout *m_stack;
    QWidget *m_progress = nullptr;
    // The form is on screen since the last build (the first build focuses the user name).
    bool m_formShown = false;
    QWidget *m_form;
    QPointer<QWidget> m_signedInScreen;
    QLineEdit *m_username;
    QLineEdit *m_password = nullptr;
    QAction *m_eye = nullptr;
    QLabel *m_errorLabel;
    QPushButton *m_submit;
    QPushButton *m_register;
    QPushButton *m_network;
};

} // namespace zhixiu
