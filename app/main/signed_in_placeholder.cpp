#include "main/signed_in_placeholder.h"

#include "service/chat_client.h"
#include "service/chat_store.h"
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

SignedInPlaceholder::SignedInPlaceholder(ChatStore *store, std::function<void()> leave,
                                         QWidget *parent)
    : QWidget(parent)
    , m_store(store)
    , m_account(new QLabel(this))
    , m_state(new QLabel(this))
{
    store->setParent(this);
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

    m_state->setObjectName(QStringLiteral("signed-in-state"));
    m_state->setAlignment(Qt::AlignCenter);
    column->addWidget(m_state);

    auto *signOut = ui::makeButton(ui::ButtonVariant::Outlined, QStringLiteral("退出登录"), this);
    signOut->setObjectName(QStringLiteral("sign-out"));
    column->addWidget(signOut, 0, Qt::AlignHCenter);
    connect(signOut, &QPushButton::clicked, this, [leave = std::move(leave)] { leave(); });

    connect(store, &ChatStore::changed, this, &SignedInPlaceholder::showState);
    showState();
    runDetached(showAccount(store->client(), m_account));
    runDetached(store->initialize());
}

SignedInPlaceholder::~SignedInPlaceholder()
{
    if (m_store)
        m_store->dispose();
}

void SignedInPlaceholder::showState()
{
    if (!m_store)
        return;
    const QString connection
        = m_store->connected() ? QStringLiteral("已连接") : QStringLiteral("未连接");
    m_state->setText(
        QStringLiteral("%1 · %2 条消息").arg(connection).arg(m_store->messages().size()));
}

} // namespace zhixiu
