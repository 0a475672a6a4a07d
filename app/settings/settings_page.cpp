#include "settings/settings_page.h"

#include "models_page/personal_models_page.h"
#include "service/account.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "session/session.h"
#include "ui/app_theme.h"
#include "ui/buttons.h"
#include "ui/log.h"
#include "ui/navigator.h"
#include "ui/theme.h"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zhixiu {

SettingsPage::SettingsPage(Session &session, SettingsHandover handover, QWidget *parent)
    : ui::Page(QStringLiteral("设置"), parent)
    , m_session(&session)
    , m_handover(std::move(handover))
    , m_account(new QLabel(this))
    , m_dark(new QCheckBox(QStringLiteral("深色模式"), this))
{
    setObjectName(QStringLiteral("settings-page"));
    auto *column = new QVBoxLayout;
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(16);
    body()->addLayout(column);

    m_account->setObjectName(QStringLiteral("settings-account"));
    m_account->setTextFormat(Qt::PlainText);
    m_account->setFont(ui::currentTheme().font(ui::TextRole::TitleMedium));
    column->addWidget(m_account);

    m_dark->setObjectName(QStringLiteral("settings-dark"));
    m_dark->setChecked(m_handover.dark);
    connect(m_dark, &QCheckBox::toggled, this, [](bool dark) { setAppDark(dark); });
    column->addWidget(m_dark);

    auto *models = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("模型接口"), this);
    models->setObjectName(QStringLiteral("settings-models"));
    connect(models, &QPushButton::clicked, this, [this] {
        if (m_session && navigator())
            runDetached(navigator()->push(new PersonalModelsPage(*m_session)));
    });
    column->addWidget(models, 0, Qt::AlignLeft);

    auto *help = ui::makeButton(ui::ButtonVariant::Text, QStringLiteral("使用说明"), this);
    help->setObjectName(QStringLiteral("settings-help"));
    connect(help, &QPushButton::clicked, this, [this] {
        if (m_handover.help)
            m_handover.help();
    });
    column->addWidget(help, 0, Qt::AlignLeft);

    auto *signOut = ui::makeButton(ui::ButtonVariant::Outlined, QStringLiteral("退出登录"), this);
    signOut->setObjectName(QStringLiteral("sign-out"));
    connect(signOut, &QPushButton::clicked, this, [this] {
        if (!m_handover.signOut)
            return;
        // The sign-out outlives this page: a successful one takes the conversation away.
        runDetached(m_handover.signOut());
    });
    column->addWidget(signOut, 0, Qt::AlignLeft);
    column->addStretch(1);

    runDetached(showAccount());
}

QCoro::Task<void> SettingsPage::showAccount()
{
    QPointer<SettingsPage> self(this);
    if (!m_session)
        co_return;
    try {
        const AccountIdentity identity = co_await loadAccountIdentity(m_session->client());
        if (self && !identity.username.isEmpty())
            m_account->setText(identity.username);
    } catch (...) {
        qCDebug(lcUi) << "account lookup failed:" << currentErrorKind();
        if (self)
            m_account->setText(QStringLiteral("暂时无法读取账号信息"));
    }
}

} // namespace zhixiu
