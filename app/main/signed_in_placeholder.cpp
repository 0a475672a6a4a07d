#include "main/signed_in_placeholder.h"

#include "service/chat_client.h"
#include "service/detached_task.h"
#include "ui/app_bar.h"
#include "ui/buttons.h"
#include "ui/theme.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace zhixiu {

namespace {

QCoro::Task<void> showAccount(QPointer<ChatClient> client, QPointer<QLabel> label)
{
    try {
        const auto me = co_await client->request(QStringLiteral("/api/auth/me"));
        const auto name = me.find("username");
        if (label && name != me.end() && name->is_string())
            label->setText(QString::fromStdString(name->get<std::string>()));
    } catch (const std::exception &) {
        if (label)
            label->setText(QStringLiteral("暂时无法读取账号信息"));
    }
}

} // namespace

SignedInPlaceholder::SignedInPlaceholder(ChatClient *client, std::function<void()> leave,
                                         QWidget *parent)
    : QWidget(parent)
    , m_client(client)
    , m_account(new QLabel(this))
{
    setObjectName(QStringLiteral("signed-in"));
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new ui::AppBar(QStringLiteral("芷岫"), this));

    auto *column = new QVBoxLayout;
    column->setSpacing(16);
    outer->addStretch(1);
    outer->addLayout(column);
    outer->addStretch(2);

    auto *caption = new QLabel(QStringLiteral("已登录"), this);
    caption->setAlignment(Qt::AlignCenter);
    column->addWidget(caption);

    m_account->setObjectName(QStringLiteral("signed-in-account"));
    m_account->setAlignment(Qt::AlignCenter);
    m_account->setFont(ui::currentTheme().font(ui::TextRole::HeadlineSmall));
    column->addWidget(m_account);

    auto *signOut = ui::makeButton(ui::ButtonVariant::Outlined, QStringLiteral("退出登录"), this);
    signOut->setObjectName(QStringLiteral("sign-out"));
    column->addWidget(signOut, 0, Qt::AlignHCenter);
    connect(signOut, &QPushButton::clicked, this, [leave = std::move(leave)] { leave(); });

    runDetached(showAccount(m_client, m_account));
}

} // namespace zhixiu
