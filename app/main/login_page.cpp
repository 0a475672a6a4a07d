#include "main/login_page.h"

#include "chat/chat_page.h"
#include "main/app_theme.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "settings/settings_page.h"
#include "ui/app_bar.h"
#include "ui/buttons.h"
#include "ui/icons.h"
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
#include <QVBoxLayout>

#include <utility>

namespace zhixiu {

namespace {

const QString unreachableText = QStringLiteral("暂时无法连接，请检查网络后重试");
const QString expiredText = QStringLiteral("登录已过期，请重新登录");

// What a failure says to the user.
QString failureText(const std::exception &error)
{
    QString text = QString::fromUtf8(error.what());
    if (text.startsWith(QLatin1String("Exception: ")))
        text.remove(0, 11);
    return text;
}

} // namespace

QString loginKey(const QString &origin)
{
    return QStringLiteral("zhixiu.") + origin;
}

QCoro::Task<std::optional<QString>> restoreOfficialLogin(platform::SecureStore &store, QUrl base)
{
    const QString key = loginKey(ChatClient::originOf(base));
    std::optional<QString> token = co_await store.read(key);
    if (ChatClient::originOf(base) == ChatClient::originOf(ChatClient::defaultBase)) {
        const QString legacy = loginKey(legacyDevelopmentOrigin);
        if (!token) {
            token = co_await store.read(legacy);
            if (token) {
                co_await store.write(key, *token);
                co_await store.remove(legacy);
            }
        } else {
            co_await store.remove(legacy);
        }
    }
    co_return token;
}

LoginGate::LoginGate(platform::Platform platform, QWidget *parent)
    : QWidget(parent)
    , m_platform(std::move(platform))
    , m_stack(new QStackedLayout(this))
{
    setObjectName(QStringLiteral("login-gate"));
    buildForm();
    // A device with nothing stored answers at once; only a lookup that waits shows progress.
    runDetached(restore());
    if (m_restoring)
        build();
}

LoginGate::~LoginGate()
{
    // Once signed in the conversation owns the client; before that the gate does.
    if (!m_store && m_client)
        m_client->close();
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
    layout->addWidget(m_password);

    m_errorLabel = new QLabel(column);
    m_errorLabel->setObjectName(QStringLiteral("login-error"));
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
    layout->addStretch(2);

    connect(m_username, &QLineEdit::returnPressed, m_password,
            [this] { m_password->setFocus(Qt::TabFocusReason); });
    connect(m_password, &QLineEdit::returnPressed, this, [this] { runDetached(login()); });
    connect(m_submit, &QPushButton::clicked, this, [this] { runDetached(login()); });
    connect(m_eye, &QAction::triggered, this, &LoginGate::togglePasswordHidden);
    connect(m_register, &QPushButton::clicked, this, &LoginGate::openRegistration);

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
    if (m_store) {
        m_stack->setCurrentWidget(m_signedInScreen);
        m_formShown = false;
        return;
    }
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
    m_eye->setIcon(ui::icon(m_passwordHidden ? ui::Icon::Visibility : ui::Icon::VisibilityOff,
                            m_password->palette().color(QPalette::PlaceholderText)));
    m_eye->setToolTip(m_passwordHidden ? QStringLiteral("显示密码") : QStringLiteral("隐藏密码"));
    m_errorLabel->setVisible(m_error.has_value());
    m_errorLabel->setText(m_error.value_or(QString()));
    m_submit->setEnabled(!m_busy);
    m_submit->setText(m_busy ? QStringLiteral("正在登录…") : QStringLiteral("登录"));
    m_register->setVisible(m_registrationEnabled);
    m_register->setEnabled(!m_busy);
    if (!wasShown)
        m_username->setFocus(Qt::OtherFocusReason);
}

ChatClient *LoginGate::makeClient()
{
    return new ChatClient(m_platform.random, ChatClient::serviceBase(), this);
}

QCoro::Task<void> LoginGate::restore()
{
    QPointer<LoginGate> self(this);
    ChatClient *client = makeClient();
    m_client = client;
    runDetached(loadOptions(client));
    try {
        auto token = co_await restoreOfficialLogin(*m_platform.secureStore, client->base);
        if (!self)
            co_return;
        if (token) {
            client->token = *token;
            client->ticketMode = true;
            enter(client);
        }
    } catch (const std::exception &) {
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
    } catch (const std::exception &) {
        // Without options the registration button simply stays hidden.
    }
}

QCoro::Task<void> LoginGate::login()
{
    if (m_busy || m_store)
        co_return;
    QPointer<LoginGate> self(this);
    m_busy = true;
    m_error.reset();
    build();

    QPointer<ChatClient> client = makeClient();
    const QString username = m_username->text().trimmed();
    const QString password = m_password->text();
    nlohmann::ordered_json body;
    body["username"] = username.toStdString();
    body["password"] = password.toStdString();
    body["native"] = true;
    try {
        const auto answer = co_await client->request(QStringLiteral("/api/auth/login"), body);
        const auto it = answer.find("token");
        if (it == answer.end() || !it->is_string() || it->get<std::string>().empty())
            throw TransportError(QStringLiteral("登录应答缺少令牌"));
        if (!client)
            co_return;
        client->token = QString::fromStdString(it->get<std::string>());
        co_await m_platform.secureStore->write(loginKey(client->origin()), *client->token);
        if (!self) {
            if (client)
                client->close();
            co_return;
        }
        if (m_client)
            m_client->close();
        enter(client);
    } catch (const std::exception &error) {
        if (client)
            client->close();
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
    client->onUnauthorized = [self = QPointer<LoginGate>(this)] {
        if (self)
            runDetached(self->leave(true));
    };
    m_client = client;
    ++m_generation;
    m_password->clear();
    m_error.reset();
    m_passwordHidden = true;
    auto *store
        = new ChatStore(client, m_platform.secureStore, m_platform.preferences, m_platform.random);
    m_store = store;
    // A fresh screen for every sign-in; it owns the store from now on.
    ChatPageSeams seams;
    seams.themeChosen = [] {
        return appThemeChosen();
    };
    seams.setDark = [](bool dark) {
        setAppDark(dark);
    };
    seams.settingsPage = [](const SettingsHandover &handover) {
        return new SettingsPage(handover);
    };
    m_signedInScreen = new ChatPage(
        store, [self = QPointer<LoginGate>(this)] { return signOutFrom(self); }, m_platform,
        std::move(seams), this);
    m_signedInScreen->setProperty("generation", m_generation);
    m_stack->addWidget(m_signedInScreen);
    build();
}

QCoro::Task<void> LoginGate::leave(bool expired)
{
    QPointer<LoginGate> self(this);
    QPointer<ChatClient> client = m_client;
    QPointer<ChatStore> store = m_store;
    if (!client || !store)
        co_return;
    client->onUnauthorized = nullptr;
    if (!expired) {
        if (m_signOutSteps.detachWorker) {
            try {
                co_await m_signOutSteps.detachWorker(*client);
            } catch (const std::exception &) {
                // Sign-out goes on without the worker's goodbye.
            }
        }
        if (!self || !client)
            co_return;
        try {
            co_await client->request(QStringLiteral("/api/auth/logout"),
                                     nlohmann::ordered_json::object());
        } catch (const std::exception &) {
            if (!self || !client)
                co_return;
            client->onUnauthorized = [self] {
                if (self)
                    runDetached(self->leave(true));
            };
            ui::showNotice(this, QStringLiteral("退出失败，请联网后重试"));
            co_return;
        }
    }
    if (store) {
        try {
            co_await store->clearCache();
        } catch (const std::exception &) {
            // A cache that cannot be deleted now must not keep the user signed in; the next
            // sign-in of this origin replaces it.
        }
    }
    if (!expired && m_signOutSteps.clearWorker && client)
        co_await m_signOutSteps.clearWorker(*client);
    if (m_signOutSteps.clearNotifications)
        co_await m_signOutSteps.clearNotifications();
    if (!client)
        co_return;
    const QString key = loginKey(client->origin());
    try {
        co_await m_platform.secureStore->remove(key);
    } catch (const std::exception &) {
        // The token is revoked or expired either way; a stale copy only costs one 401 later.
    }
    if (!self)
        co_return;
    // Pages opened from the conversation go with it.
    for (ui::Page *page : window()->findChildren<ui::Page *>())
        page->close();
    // The screen's going disposes the store, which closes the client.
    m_stack->removeWidget(m_signedInScreen);
    delete m_signedInScreen;
    m_store = nullptr;
    if (client)
        client->deleteLater();
    m_client = nullptr;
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
    QUrl page = m_client ? m_client->base : ChatClient::serviceBase();
    page.setPath(QStringLiteral("/"));
    page.setFragment(QStringLiteral("register"));
    m_platform.urlOpener->open(page);
}

} // namespace zhixiu
