/*
 * Shows the proxy settings page and carries its values to the store and the running application.
 * The fields are the working copy and m_saved is the baseline; edited joins the two into one
 * ProxySettings, which save checks, stores and applies, and which test only tries out. Both run as
 * coroutines, exclude each other through busy, and test a QPointer before touching the page after
 * their wait, as it may be gone by then. refresh derives visibility and button states from the
 * chosen mode and the two flags.
 */
#include "settings/network_settings.h"

#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "ui/announcer.h"
#include "ui/buttons.h"
#include "ui/card.h"
#include "ui/form_fields.h"
#include "ui/labels.h"
#include "ui/log.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

namespace zhixiu {

namespace {

// The drop-down works with strings, so a mode travels as its number; edited and refresh turn it
// back with toInt.
QString modeValue(ProxyMode mode)
{
    return QString::number(int(mode));
}

} // namespace

NetworkSettings::NetworkSettings(std::shared_ptr<platform::Preferences> preferences,
                                 std::shared_ptr<platform::SecureStore> secureStore, QUrl service,
                                 QWidget *parent)
    : QWidget(parent)
    , m_preferences(std::move(preferences))
    , m_secureStore(std::move(secureStore))
    , m_service(std::move(service))
    , m_saved(appliedProxySettings())
{
    setObjectName(QStringLiteral("network-settings"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *card = new ui::OutlinedCard(24);
    card->contentLayout()->setSpacing(16);
    card->contentLayout()->addWidget(
        ui::plainLabel(QStringLiteral("代理"), card, ui::TextRole::TitleLarge));

    std::vector<std::pair<QString, QString>> choices;
    // The position in proxyModeTexts is taken as the enum value, so the texts must stay in the
    // order of ProxyMode.
    for (int i = 0; i < proxyModeTexts().size(); ++i)
        choices.emplace_back(modeValue(ProxyMode(i)), proxyModeTexts().at(i));
    m_mode = new ui::DropDownField(QStringLiteral("network-proxy-mode"), QStringLiteral("代理"),
                                   choices, card);
    m_mode->setValue(modeValue(m_saved.mode));
    connect(m_mode, &ui::DropDownField::chosen, this, &NetworkSettings::refresh);
    card->contentLayout()->addWidget(m_mode);
    card->contentLayout()->addWidget(ui::plainLabel(
        QStringLiteral("跟随系统时使用桌面的代理设置和 http_proxy、https_proxy、all_proxy 变量。"
                       "本机地址和 no_proxy 列出的地址总是直接连接。"),
        card, ui::TextRole::BodySmall));

    m_proxyFields = new QWidget(card);
    auto *fields = new QVBoxLayout(m_proxyFields);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(8);
    auto *address = new QHBoxLayout;
    address->setSpacing(12);
    m_host = new ui::TextField(QStringLiteral("network-proxy-host"), QStringLiteral("代理服务器"),
                               m_proxyFields);
    m_host->setText(m_saved.host);
    address->addWidget(m_host, 3);
    m_port = new ui::TextField(QStringLiteral("network-proxy-port"), QStringLiteral("端口"),
                               m_proxyFields);
    // A port of 0 means none is set and shows as an empty field; edited turns the empty field back
    // into 0.
    m_port->setText(m_saved.port > 0 ? QString::number(m_saved.port) : QString());
    m_port->editor()->setInputMethodHints(Qt::ImhDigitsOnly);
    m_port->editor()->setMaxLength(5);
    address->addWidget(m_port, 1);
    fields->addLayout(address);
    m_user = new ui::TextField(QStringLiteral("network-proxy-user"),
                               QStringLiteral("用户名（可选）"), m_proxyFields);
    m_user->setText(m_saved.user);
    fields->addWidget(m_user);
    m_password = new ui::TextField(QStringLiteral("network-proxy-password"),
                                   QStringLiteral("密码（可选）"), m_proxyFields);
    m_password->setSecret(QStringLiteral("显示密码"), QStringLiteral("隐藏密码"));
    if (!m_saved.password.isEmpty())
        m_password->setHelper(QStringLiteral("已保存密码；留空则保持不变"));
    fields->addWidget(m_password);
    card->contentLayout()->addWidget(m_proxyFields);

    auto *actions = new QHBoxLayout;
    m_status = ui::plainLabel(QString(), card);
    m_status->setObjectName(QStringLiteral("network-status"));
    m_status->setWordWrap(true);
    actions->addWidget(m_status, 1);
    m_testButton = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("测试"), card);
    m_testButton->setObjectName(QStringLiteral("network-test"));
    m_testButton->setAccessibleName(QStringLiteral("测试代理"));
    connect(m_testButton, &QPushButton::clicked, this, [this] { runDetached(test()); });
    actions->addWidget(m_testButton);
    m_saveButton = ui::makeButton(ui::ButtonVariant::Filled, QStringLiteral("保存"), card);
    m_saveButton->setObjectName(QStringLiteral("network-save"));
    m_saveButton->setAccessibleName(QStringLiteral("保存网络设置"));
    connect(m_saveButton, &QPushButton::clicked, this, [this] { runDetached(save()); });
    actions->addWidget(m_saveButton);
    card->contentLayout()->addLayout(actions);
    layout->addWidget(card);
    // Needs the widgets created above, and hides the proxy fields when the saved mode does not use
    // them.
    refresh();
}

ProxySettings NetworkSettings::edited() const
{
    ProxySettings settings;
    settings.mode = ProxyMode(m_mode->value().toInt());
    settings.host = m_host->text().trimmed();
    bool ok = false;
    const int port = m_port->text().trimmed().toInt(&ok);
    // Text that is no number, such as an empty field or 80a, gives port 0.
    settings.port = ok ? port : 0;
    settings.user = m_user->text().trimmed();
    settings.password = m_password->text();
    // An empty password field means unchanged only for the same user: with user1 saved, it keeps
    // that password, while changing the name to user2 leaves the password empty.
    if (settings.password.isEmpty() && settings.user == m_saved.user)
        settings.password = m_saved.password;
    // Comes after the fallback above, so that without a user name a typed or kept password is
    // dropped too.
    if (settings.user.isEmpty())
        settings.password.clear();
    return settings;
}

void NetworkSettings::refresh()
{
    const ProxyMode mode = ProxyMode(m_mode->value().toInt());
    m_proxyFields->setVisible(mode == ProxyMode::Http || mode == ProxyMode::Socks5);
    m_saveButton->setText(m_saving ? QStringLiteral("保存中") : QStringLiteral("保存"));
    m_testButton->setText(m_testing ? QStringLiteral("测试中") : QStringLiteral("测试"));
    m_saveButton->setEnabled(!busy());
    m_testButton->setEnabled(!busy());
}

void NetworkSettings::report(const QString &text)
{
    m_status->setText(text);
    ui::announce(this, text);
}

QCoro::Task<void> NetworkSettings::save()
{
    QPointer<NetworkSettings> self(this);
    if (busy())
        co_return;
    // Taken once before the wait: refresh disables only the buttons, so the fields can still be
    // edited while these values are being saved.
    const ProxySettings settings = edited();
    // Returns before m_saving is raised, so the buttons stay usable for a corrected try.
    if (const std::optional<QString> problem = proxySettingsProblem(settings)) {
        report(*problem);
        co_return;
    }
    m_saving = true;
    refresh();
    QString outcome = QStringLiteral("已保存。校园网页在下次打开时使用新的设置");
    try {
        co_await saveProxySettings(m_preferences, m_secureStore, settings);
        // Applied only after the save has succeeded, since an exception skips this line; it stands
        // outside the test of self so that it also happens when the page is gone.
        applyProxySettings(settings);
        if (self) {
            // The new baseline for edited: with the field emptied below, the next save or test
            // falls back to this password.
            m_saved = settings;
            m_password->setText(QString());
            m_password->setHelper(settings.password.isEmpty()
                                      ? QString()
                                      : QStringLiteral("已保存密码；留空则保持不变"));
        }
    } catch (...) {
        qCWarning(lcUi) << "proxy settings not saved:" << currentErrorKind();
        outcome = QStringLiteral("保存失败，请稍后重试");
    }
    if (!self)
        co_return;
    m_saving = false;
    refresh();
    report(outcome);
}

// Takes the values as typed, without the check that save makes, and leaves m_saved alone; the
// outcome text comes from testProxy.
QCoro::Task<void> NetworkSettings::test()
{
    QPointer<NetworkSettings> self(this);
    if (busy())
        co_return;
    m_testing = true;
    refresh();
    report(QStringLiteral("正在测试…"));
    const QString outcome = co_await testProxy(edited(), m_service);
    if (!self)
        co_return;
    m_testing = false;
    refresh();
    report(outcome);
}

} // namespace zhixiu
