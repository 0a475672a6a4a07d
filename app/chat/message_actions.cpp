#include "chat/message_card.h"

#include "chat/message_card_parts.h"
#include "chat/message_content.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "text/plain_text.h"
#include "ui/log.h"
#include "ui/navigator.h"
#include "ui/page.h"
#include "ui/shown_name.h"
#include "ui/theme.h"

#include <QCoroSignal>
#include <QMenu>
#include <QScrollArea>
#include <QVBoxLayout>

#include <memory>
#include <stdexcept>

namespace zhixiu {

using card::textOf;

namespace {

using json = nlohmann::ordered_json;

struct DeleteLater
{
    void operator()(QObject *object) const { object->deleteLater(); }
};

// Owned by the operation that shows it, not by the screen, so that it outlives the wait even
// when the screen goes away meanwhile.
using MenuHolder = std::unique_ptr<QMenu, DeleteLater>;

MenuHolder makeMenu(const QString &name)
{
    MenuHolder menu(new QMenu);
    menu->setObjectName(name);
    return menu;
}

void addEntry(QMenu *menu, const QString &text, const QString &value)
{
    menu->addAction(text)->setObjectName(value);
}

// The entries about the message itself, in menu order; the message menu also copies.
void addMessageEntries(QMenu *menu, const json &record, bool withCopy)
{
    const bool pending = card::isPending(record);
    if (!pending)
        addEntry(menu, QStringLiteral("回复"), QStringLiteral("reply"));
    if (withCopy)
        addEntry(menu, QStringLiteral("复制"), QStringLiteral("copy"));
    if (!pending)
        addEntry(menu, QStringLiteral("复制消息 ID"), QStringLiteral("id"));
    if (textOf(record, "kind") == QLatin1String("file"))
        addEntry(menu, QStringLiteral("下载文件"), QStringLiteral("download"));
}

// Shows `menu` until it closes; the name of the chosen entry, empty when it was dismissed. The
// choice is made while the menu hides, before the wait ends.
QCoro::Task<QString> choose(QMenu *menu, QPoint globalPosition)
{
    auto chosen = std::make_shared<QString>();
    QObject::connect(menu, &QMenu::triggered, menu,
                     [chosen](QAction *action) { *chosen = action->objectName(); });
    menu->popup(globalPosition);
    co_await qCoro(menu, &QMenu::aboutToHide);
    co_return *chosen;
}

// The actions both menus share.
QCoro::Task<void> act(MessageCardHost &host, json record, QString chosen)
{
    if (chosen == QLatin1String("reply"))
        host.replyTo(record);
    else if (chosen == QLatin1String("copy"))
        host.platform().clipboard->setText(card::firstText(record, {"text", "filename", "title"}));
    else if (chosen == QLatin1String("id"))
        host.platform().clipboard->setText(textOf(record, "id"));
    else if (chosen == QLatin1String("download"))
        co_await download(host, std::move(record));
    else if (chosen == QLatin1String("choose"))
        host.startChoosing(textOf(record, "id"));
}

ui::Page *documentPage(const QString &title, const QString &content)
{
    auto *page = new ui::Page(title);
    page->setObjectName(QStringLiteral("document-page"));
    auto *scroll = new QScrollArea(page);
    scroll->setObjectName(QStringLiteral("document-scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *inner = new QWidget;
    auto *column = new QVBoxLayout(inner);
    column->setContentsMargins(16, 16, 16, 16);
    auto *text = new PlainText(content, inner);
    text->setObjectName(QStringLiteral("document-content"));
    text->setFont(ui::currentTheme().font(ui::TextRole::BodyLarge));
    text->setSelectable(true);
    text->setOwnContextMenu(true);
    // A Tab stop, so that it can be read, selected (Ctrl+A) and copied without a mouse; the
    // keys it leaves (Page Up, Page Down) scroll the page.
    text->setFocusPolicy(Qt::StrongFocus);
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->setAccessibleName(title);
    column->addWidget(text);
    column->addStretch(1);
    scroll->setWidget(inner);
    page->body()->addWidget(scroll);
    return page;
}

} // namespace

QString messagePreview(const nlohmann::ordered_json &record)
{
    const QString text = card::firstText(record, {"text", "caption"});
    if (!text.isEmpty())
        return text;
    QString name = shownName(card::firstText(record, {"filename", "title"}));
    if (name.isEmpty())
        name = QStringLiteral("消息");
    if (textOf(record, "mime").startsWith(QLatin1String("image/")))
        return QStringLiteral("[图片] ") + name;
    return name;
}

QCoro::Task<void> messageMenu(MessageCardHost &host, nlohmann::ordered_json record,
                              QPoint globalPosition)
{
    QPointer<QWidget> screen = host.screen();
    MenuHolder menu = makeMenu(QStringLiteral("message-menu"));
    addMessageEntries(menu.get(), record, true);
    addEntry(menu.get(), QStringLiteral("选择"), QStringLiteral("choose"));
    const QString chosen = co_await choose(menu.get(), globalPosition);
    if (!screen || chosen.isEmpty())
        co_return;
    co_await act(host, std::move(record), chosen);
}

QCoro::Task<void> MessageCard::selectionMenu(MessageCardHost &host, json record,
                                             QPointer<MessageCard> owner, QString selected,
                                             QPoint globalPosition)
{
    QPointer<QWidget> screen = host.screen();
    MenuHolder menu = makeMenu(QStringLiteral("selection-menu"));
    addEntry(menu.get(), QStringLiteral("复制"), QStringLiteral("selection-copy"));
    addEntry(menu.get(), QStringLiteral("全选"), QStringLiteral("selection-all"));
    // Collapsed when nothing follows.
    menu->addSeparator();
    addMessageEntries(menu.get(), record, false);
    const QString chosen = co_await choose(menu.get(), globalPosition);
    if (!screen || chosen.isEmpty())
        co_return;
    if (chosen == QLatin1String("selection-copy"))
        host.platform().clipboard->setText(selected);
    else if (chosen == QLatin1String("selection-all")) {
        if (owner)
            owner->selectAll();
    } else {
        co_await act(host, std::move(record), chosen);
    }
}

QCoro::Task<void> download(MessageCardHost &host, nlohmann::ordered_json record)
{
    QPointer<QWidget> screen = host.screen();
    try {
        QPointer<ChatClient> client = host.store()->client();
        if (!client)
            throw std::runtime_error("the client is gone");
        QString path = card::filePath(record, QStringLiteral("/download"));
        if (client->ticketMode()) {
            const json ticket = co_await client->request(
                card::filePath(record, QStringLiteral("/download-ticket")), json::object());
            if (!screen || !client)
                co_return;
            path = textOf(ticket, "url");
        }
        const QUrl url = client->base.resolved(QUrl(path));
        // The address goes to the system's browser: only one of the service itself.
        if (path.isEmpty() || !url.isValid() || !url.userInfo().isEmpty()
            || ChatClient::originOf(url) != client->origin())
            throw std::runtime_error("no download address on the service");
        if (!host.platform().urlOpener->open(url))
            throw std::runtime_error("the browser did not open");
    } catch (...) {
        qCDebug(lcUi) << "download failed:" << currentErrorKind();
        if (screen)
            host.notice(QStringLiteral("文件暂时无法下载。"));
    }
}

QCoro::Task<void> openDocument(MessageCardHost &host, QString assetId)
{
    QPointer<QWidget> screen = host.screen();
    json document;
    try {
        document = co_await host.store()->document(std::move(assetId));
    } catch (...) {
        qCDebug(lcUi) << "document failed:" << currentErrorKind();
        if (screen)
            host.notice(QStringLiteral("文档暂时无法打开，请检查连接后重试。"));
        co_return;
    }
    if (!screen)
        co_return;
    runDetached(host.navigator().push(
        documentPage(shownName(textOf(document, "title")), textOf(document, "content"))));
}

} // namespace zhixiu
