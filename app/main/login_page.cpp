#include "main/login_page.h"

#include "chat/chat_page.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "session/notifications_part.h"
#include "session/session.h"
#include "settings/network_settings.h"
#include "ui/announcer.h"
#include "ui/app_bar.h"
#include "ui/buttons.h"
#include "ui/focus_ring.h"
#include "ui/icons.h"
#include "ui/log.h"
#include "ui/navigator.h"
#include "ui/notice.h"
#include "ui/page.h"
#include "ui/theme.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

namespace zhixiu {

namespace {

const QString unreachableText = QStringLiteral("暂时无法连接，请检查网络后重试");
const QString expiredText = QStringLiteral("登录已过期，请重新登录");

// Best effort: the sign-in is dropped whether the service hears of it or not.
QCoro::Task<void> endQuietly(QPointer<ChatClient> client)
{
    if (!client)
        co_return;
    try {
        co_await client->request(QStringLiteral("/api/auth/logout"),
                                 nlohmann::ordered_json::object());
    } catch (...) {
        qCDebug(lcUi) << "logout of an unkept sign-in failed:" << currentErrorKind();
    }
}

} // namespace

LoginGate::LoginGate(platform::Platform platform, ui::Navigator &navigator)
    : QWidget(&navigator)
    , m_platform(std::move(platform))
    , m_navigator(navigator)
    , m_stack(new QStackedLayout(this))
{
    setObjectName(QStringLiteral("login-gate"));
    // In its place before the form is built, so the form's first focus lands in this window.
    navigator.setRoot(this);
    buildForm();
    // A device with nothing stored answers at once; only a lookup that waits shows progress.
    runDetached(restore());
    if (m_restoring)
        build();
}

LoginGate::~LoginGate()
{
    // The screen borrows the session, so it goes first; the session closes its client.
    delete m_signedInScreen;
    if (m_session)
        delete m_session.data();
    else
        discard(m_client);
}

void LoginGate::discard(ChatClient *client)
{
    if (!client)
        return;
    client->close();
    client->deleteLater();
}

ChatClient *LoginGate::client() const
{
    return m_session ? &m_session->client() : m_client.data();
}

ChatStore *LoginGate::store() const
{
    return m_session ? &m_session->store() : nullptr;
}

void LoginGate::buildForm()
{
    m_form = new QWidget(this);
    auto *outer = new QVBoxLayout(m_form);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(new ui::AppBar(QStringLiteral("芷岫"), m_form));

    auto *scroll = new QScrollArea(m_form);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll, 1);

    auto *page = new QWidget(scroll);
    auto *centre = new QHBoxLayout(page);
    auto *column = new QWidget(page);
    column->setMaximumWidth(440);
    column->setMinimumWidth(280);
    centre->addWidget(column);
    scroll->setWidget(page);

    auto *layout = new QVBoxLayout(column);
    layout->setSpacing(16);
    layout->addStretch(1);

    auto *heading = new QLabel(QStringLiteral("登录"), column);
    heading->setObjectName(QStringLiteral("login-heading"));
    heading->setFont(ui::currentTheme().font(ui::TextRole::HeadlineSmall));
    layout->addWidget(heading);

    m_username = new QLineEdit(column);
    m_username->setObjectName(QStringLiteral("login-username"));
    m_username->setPlaceholderText(QStringLiteral("账号"));
    m_username->setAccessibleName(QStringLiteral("账号"));
    m_username->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    layout->addWidget(m_username);

    m_password = new QLineEdit(column);
    m_password->setObjectName(QStringLiteral("login-password"));
    m_password->setPlaceholderText(QStringLiteral("密码"));
    m_password->setAccessibleName(QStringLiteral("密码"));
    m_password->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase
                                    | Qt::ImhSensitiveData | Qt::ImhHiddenText);
    m_eye = m_password->addAction(QIcon(), QLineEdit::TrailingPosition);
    m_eye->setObjectName(QStringLiteral("login-password-toggle"));
    // The eye is a button of the field's own; it is a Tab stop after the field, so that the
    // password can be shown without a mouse.
    for (QToolButton *button : m_password->findChildren<QToolButton *>()) {
        if (button->defaultAction() == m_eye) {
            button->setFocusPolicy(Qt::TabFocus);
            ui::addFocusRing(button);
        }
    }
    layout->addWidget(m_password);

    m_errorLabel = new QLabel(column);
    m_errorLabel->setObjectName(QStringLiteral("login-error"));
    // The service's own words: never read as markup.
    m_errorLabel->setTextFormat(Qt::PlainText);
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setProperty("role", QStringLiteral("error"));
    layout->addWidget(m_errorLabel);

    m_submit = ui::makeButton(ui::ButtonVariant::Filled, QStringLiteral("登录"), column);
    m_submit->setObjectName(QStringLiteral("login-submit"));
    m_submit->setMinimumHeight(40);
    layout->addWidget(m_submit);

    m_register
        = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("初次见面？用邮箱注册"), column);
    m_register->setObjectName(QStringLiteral("login-register"));
    layout->addWidget(m_register, 0, Qt::AlignHCenter);
    m_network = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("网络设置"), column);
    m_network->setObjectName(QStringLiteral("login-network"));
    layout->addWidget(m_network, 0, Qt::AlignHCenter);
    layout->addStretch(2);

    connect(m_username, &QLineEdit::returnPressed, m_password,
            [this] { m_password->setFocus(Qt::TabFocusReason); });
    connect(m_password, &QLineEdit::returnPressed, this, [this] { runDetached(login()); });
    connect(m_submit, &QPushButton::clicked, this, [this] { runDetached(login()); });
    connect(m_eye, &QAction::triggered, this, &LoginGate::togglePasswordHidden);
    connect(m_register, &QPushButton::clicked, this, &LoginGate::openRegistration);
    connect(m_network, &QPushButton::clicked, this, &LoginGate::openNetworkSettings);

    m_stack->addWidget(m_form);
}

QWidget *LoginGate::progressScreen()
{
    if (m_progress)
        return m_progress;
    m_progress = new QWidget(this);
    auto *progressLayout = new QVBoxLayout(m_progress);
    auto *spinner = new QProgressBar(m_progress);
    spinner->setObjectName(QStringLiteral("login-progress"));
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(160);
    progressLayout->addWidget(spinner, 0, Qt::AlignCenter);
    m_stack->addWidget(m_progress);
    return m_progress;
}

void LoginGate::build()
{
    if (m_session) {
        m_stack->setCurrentWidget(m_signedInScreen);
        // Pages pushed from the conversation hand the keyboard back to it when they go.
        setFocusProxy(m_signedInScreen);
        m_formShown = false;
        return;
    }
    setFocusProxy(m_username);
    if (m_restoring) {
        m_stack->setCurrentWidget(progressScreen());
        m_formShown = false;
        return;
    }
    const bool wasShown = std::exchange(m_formShown, true);
    m_stack->setCurrentWidget(m_form);

    m_username->setReadOnly(m_busy);
    m_password->setReadOnly(m_busy);
    m_password->setEchoMode(m_passwordHidden ? QLineEdit::Password : QLineEdit::Normal);
    // Read-only hidden text must not be selectable either.
    if (m_busy && m_passwordHidden)
        m_password->deselect();
    m_eye->setEnabled(!m_busy);
    paintEye();
    const QString eyeLabel
        = m_passwordHidden ? QStringLiteral("显示密码") : QStringLiteral("隐藏密码");
    m_eye->setToolTip(eyeLabel);
    // The action's text names its button for assistive technology.
    m_eye->setText(eyeLabel);
    m_errorLabel->setVisible(m_error.has_value());
    // A new error under the form is said aloud: the focus stays in the field.
    if (m_error && m_errorLabel->text() != *m_error)
        ui::announce(this, *m_error);
    m_errorLabel->setText(m_error.value_or(QString()));
    m_submit->setEnabled(!m_busy);
    m_submit->setText(m_busy ? QStringLiteral("正在登录…") : QStringLiteral("登录"));
    m_register->setVisible(m_registrationEnabled);
    m_register->setEnabled(!m_busy);
    if (!wasShown)
        m_username->setFocus(Qt::OtherFocusReason);
}

void LoginGate::paintEye()
{
    m_eye->setIcon(ui::icon(m_passwordHidden ? ui::Icon::Visibility : ui::Icon::VisibilityOff,
                            m_password->palette().color(QPalette::PlaceholderText)));
}

void LoginGate::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A theme chosen while the form is shown.
    if (event->type() == QEvent::PaletteChange && m_eye)
        paintEye();
}

ChatClient *LoginGate::makeClient()
{
    return new ChatClient(m_platform.random, ChatClient::serviceBase(), this);
}

QCoro::Task<void> LoginGate::restore()
{
    QPointer<LoginGate> self(this);
    QPointer<ChatClient> client = makeClient();
    m_client = client;
    runDetached(loadOptions(client));
    try {
        const auto token = co_await restoreOfficialLogin(*m_platform.secureStore, client->base);
        if (!self)
            co_return;
        if (token && client && !m_session) {
            client->restoreSignIn(*token);
            enter(client);
        }
    } catch (...) {
        qCDebug(lcUi) << "kept sign-in unreadable:" << currentErrorKind();
        if (self)
            m_error = unreachableText;
    }
    if (!self)
        co_return;
    m_restoring = false;
    build();
}

QCoro::Task<void> LoginGate::loadOptions(QPointer<ChatClient> client)
{
    QPointer<LoginGate> self(this);
    if (!client)
        co_return;
    try {
        const auto answer = co_await client->request(QStringLiteral("/api/auth/options"));
        if (!self)
            co_return;
        const auto it = answer.find("registration_enabled");
        m_registrationEnabled = it != answer.end() && it->is_boolean() && it->get<bool>();
        build();
    } catch (...) {
        // Without options the registration button simply stays hidden.
        qCDebug(lcUi) << "sign-in options failed:" << currentErrorKind();
    }
}

QCoro::Task<void> LoginGate::login()
{
    if (m_busy || m_session)
        co_return;
    QPointer<LoginGate> self(this);
    m_busy = true;
    m_error.reset();
    build();

    QPointer<ChatClient> client = makeClient();
    const QString username = m_username->text().trimmed();
    const QString password = m_password->text();
    try {
        co_await client->signIn(username, password);
        if (!client)
            throw TransportError(QStringLiteral("网络客户端已关闭"));
        std::exception_ptr unkept;
        try {
            co_await keepSignIn(*m_platform.secureStore, *client);
        } catch (...) {
            unkept = std::current_exception();
        }
        if (unkept) {
            // A sign-in this device cannot keep is ended on the service too, so that no
            // session is left open there.
            co_await endQuietly(client);
            std::rethrow_exception(unkept);
        }
        if (!self || !client) {
            discard(client);
            co_return;
        }
        // The restore's client, or a session's that was signed out meanwhile, is done with.
        if (m_client != client && !m_session)
            discard(m_client);
        enter(client);
    } catch (const std::exception &error) {
        qCDebug(lcUi) << "sign-in failed:" << errorKindName(error);
        discard(client);
        if (self)
            m_error = failureText(error);
    }
    if (!self)
        co_return;
    m_busy = false;
    build();
}

namespace {

// Takes the gate by value: the caller's copy may be gone before the sign-out ends.
QCoro::Task<void> signOutFrom(QPointer<LoginGate> gate)
{
    if (gate)
        co_await gate->leave();
}

} // namespace

void LoginGate::enter(ChatClient *client)
{
    m_client = client;
    ++m_generation;
    m_password->clear();
    m_error.reset();
    m_passwordHidden = true;
    auto *session = new Session(m_platform, client, std::make_shared<ChatTimers>(), this);
    m_session = session;
    connect(session, &Session::expired, this, [this] { runDetached(leave(true)); });
    session->addPart(std::make_unique<NotificationsPart>(*session));
    // A fresh screen for every sign-in.
    m_signedInScreen = new ChatPage(
        *session, m_navigator, [self = QPointer<LoginGate>(this)] { return signOutFrom(self); },
        this);
    m_signedInScreen->setProperty("generation", m_generation);
    m_stack->addWidget(m_signedInScreen);
    build();
}

QCoro::Task<void> LoginGate::leave(bool expired)
{
    QPointer<LoginGate> self(this);
    QPointer<Session> session = m_session;
    if (!session)
        co_return;
    const Session::LeaveResult result = co_await session->leave(expired);
    if (!self)
        co_return;
    if (result == Session::LeaveResult::StillSignedIn) {
        ui::showNotice(this, QStringLiteral("退出失败，请联网后重试"));
        co_return;
    }
    if (result != Session::LeaveResult::SignedOut || !session || m_session != session)
        co_return;
    // Pages opened from the conversation go with it; the screen borrows the session, so it
    // goes before the session is disposed.
    m_navigator.closeAll();
    m_stack->removeWidget(m_signedInScreen);
    delete m_signedInScreen;
    m_session = nullptr;
    m_client = nullptr;
    session->dispose();
    session->deleteLater();
    m_error = expired ? std::optional<QString>(expiredText) : std::nullopt;
    build();
}

void LoginGate::togglePasswordHidden()
{
    if (m_busy)
        return;
    m_passwordHidden = !m_passwordHidden;
    build();
}

void LoginGate::openRegistration()
{
    QUrl page = client() ? client()->base : ChatClient::serviceBase();
    page.setPath(QStringLiteral("/"));
    page.setFragment(QStringLiteral("register"));
    m_platform.urlOpener->open(page);
}

void LoginGate::openNetworkSettings()
{
    auto *page = new ui::Page(QStringLiteral("网络"));
    auto *content = new QWidget(page);
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(24, 24, 24, 24);
    column->addWidget(new NetworkSettings(m_platform.preferences, m_platform.secureStore,
                                          client() ? client()->base : ChatClient::serviceBase(),
                                          content));
    column->addStretch(1);
    page->body()->addWidget(content, 1);
    runDetached(m_navigator.push(page));
}

} // namespace zhixiu
