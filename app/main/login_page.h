#pragma once

#include "platform/platform.h"
#include "service/chat_client.h"
#include "service/chat_store.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QAction;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedLayout;

namespace zhixiu {

// Token of the stored sign-in for this base, moving one kept under the former development
// origin's key to the current key.
QCoro::Task<std::optional<QString>> restoreOfficialLogin(platform::SecureStore &store, QUrl base);

// The secure-store key of a client's sign-in.
QString loginKey(const QString &origin);

// The origin whose sign-ins earlier versions kept under their own key.
inline const QString legacyDevelopmentOrigin = QStringLiteral("http://localhost:8000");

// What sign-out clears besides the token and the conversation cache. Each step belongs to a
// part of the app that brings its own; a missing step is skipped.
struct SignOutSteps
{
    // Asks the personal model worker to stop answering jobs for this device.
    std::function<QCoro::Task<void>(ChatClient &)> detachWorker;
    // Disables the worker and deletes its stored profiles and keys.
    std::function<QCoro::Task<void>(ChatClient &)> clearWorker;
    std::function<QCoro::Task<void>()> clearNotifications;
};

// Decides whether the user is signed in: restores a stored sign-in or shows the sign-in form,
// and signs out again.
class LoginGate : public QWidget
{
    Q_OBJECT
public:
    explicit LoginGate(platform::Platform platform, QWidget *parent = nullptr);
    ~LoginGate() override;

    void setSignOutSteps(SignOutSteps steps) { m_signOutSteps = std::move(steps); }

    QCoro::Task<void> restore();
    QCoro::Task<void> loadOptions(QPointer<ChatClient> client);
    QCoro::Task<void> login();
    ChatClient *makeClient();
    void enter(ChatClient *client);
    QCoro::Task<void> leave(bool expired = false);

    bool restoring() const { return m_restoring; }
    bool busy() const { return m_busy; }
    bool signedIn() const { return m_store != nullptr; }
    bool registrationEnabled() const { return m_registrationEnabled; }
    std::optional<QString> error() const { return m_error; }
    int generation() const { return m_generation; }
    ChatClient *client() const { return m_client; }
    ChatStore *store() const { return m_store; }

private:
    void buildForm();
    // The centred progress indicator, made the first time a lookup has to wait.
    QWidget *progressScreen();
    void build();
    void togglePasswordHidden();
    void openRegistration();

    platform::Platform m_platform;
    SignOutSteps m_signOutSteps;

    QPointer<ChatClient> m_client;
    QPointer<ChatStore> m_store;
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
    QLineEdit *m_password;
    QAction *m_eye;
    QLabel *m_errorLabel;
    QPushButton *m_submit;
    QPushButton *m_register;
};

} // namespace zhixiu
