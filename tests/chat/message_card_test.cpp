/*
 * Drives message cards as a user would, with clicks, drags and context menus, and checks the
 * widgets, the clipboard, the calls made to the host and the addresses opened. A test that needs a
 * service first builds a ChatStore whose client talks to a silent socket, a scripted server or a
 * devserver process, together with a TestHost that plays the surrounding screen. The host shows
 * one card at a time, and results that arrive later are awaited with await or the QTRY macros.
 * Store, host and platform are members shared by the tests, renewed by init and taken down by
 * cleanup in a fixed order.
 */
#include "await.h"
#include "chat/image_viewer.h"
#include "chat/message_card.h"
#include "devserver_process.h"
#include "memory_platform.h"
#include "scripted_server.h"
#include "service/chat_client.h"
#include "service/chat_session.h"
#include "service/chat_store.h"
#include "service/detached_task.h"
#include "text/agent_markdown.h"
#include "text/plain_text.h"
#include "text/selectable_text.h"
#include "ui/icons.h"
#include "ui/navigator.h"
#include "ui/page.h"
#include "ui/theme.h"

#include <QApplication>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

using namespace zhixiu;
using namespace zhixiu::testing;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

namespace {

// The screen side of the cards, recording what the cards ask of it.
class TestHost : public QWidget, public MessageCardHost
{
public:
    // The store is only borrowed and has to outlive the host. The layout and the navigator are
    // children of this widget and are deleted with it.
    TestHost(ChatStore *store, platform::Platform platform)
        : m_store(store)
        , m_platform(std::move(platform))
        , m_column(new QVBoxLayout(this))
        , m_navigator(new ui::Navigator(this))
    {
        // Pages opened from a card land here, out of sight of the card under test.
        m_navigator->hide();
        m_column->setContentsMargins(0, 0, 0, 0);
        // The stretch stays below the card, which show inserts at index 0, and keeps it at the top
        // of the screen.
        m_column->addStretch(1);
        // Wider than the 560 pixels that structure allows a bubble, so its geometry tells whether
        // it sits at the left or the right edge.
        resize(800, 600);
    }

    ChatStore *store() const override { return m_store; }
    const platform::Platform &platform() const override { return m_platform; }
    QWidget *screen() override { return this; }
    ui::Navigator &navigator() override { return *m_navigator; }
    void replyTo(const json &record) override { replies.push_back(record); }
    void showQuote(const QString &id) override { quotes << id; }
    void setSelectedText(const QString &id, const QString &text) override
    {
        // An empty selection removes the entry, so the hash holds only messages with text selected
        // now, and selectedText gives an empty string for the others.
        if (text.isEmpty())
            selected.remove(id);
        else
            selected.insert(id, text);
    }
    QString selectedText(const QString &id) const override { return selected.value(id); }
    void notice(const QString &text) override { notices << text; }

    // A card for `record`, shown in this screen.
    MessageCard *show(const json &record)
    {
        // The old card goes first, so a search through the host cannot find its widgets by
        // mistake. On the first call the pointer is null and delete does nothing.
        delete m_card;
        m_card = new MessageCard(record, this, this);
        m_column->insertWidget(0, m_card);
        // Qualified because the show of this class hides the one of QWidget.
        QWidget::show();
        return m_card;
    }

    std::vector<json> replies;
    QStringList quotes;
    QHash<QString, QString> selected;
    QStringList notices;

private:
    ChatStore *m_store;
    platform::Platform m_platform;
    QVBoxLayout *m_column;
    ui::Navigator *m_navigator;
    // A QPointer turns null when the card is destroyed some other way, such as through its parent,
    // so the next delete cannot hit a dead card.
    QPointer<MessageCard> m_card;
};

// Malformed text throws from the parser, which ends the test instead of giving an empty record.
json parse(const QByteArray &text)
{
    return json::parse(text.toStdString());
}

// The menu that pops up next; null when none does.
QMenu *openMenu()
{
    // Looks up to 250 times, 20 ms apart, which makes five seconds. The wait runs the event loop,
    // so a menu that is opened by a queued event or a resumed task gets its chance to appear.
    for (int waited = 0; waited < 5000; waited += 20) {
        if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget()))
            return menu;
        QTest::qWait(20);
    }
    return nullptr;
}

// Gives the object names in menu order without the separators, so the tests compare order and
// content but do not depend on the visible labels.
QStringList entries(QMenu *menu)
{
    QStringList names;
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator())
            names << action->objectName();
    }
    return names;
}

// The menu must not be null. If the entry is missing, QVERIFY2 marks the test as failed but
// returns only from this helper, and the caller carries on.
void choose(QMenu *menu, const QString &entry)
{
    QAction *action = menu->findChild<QAction *>(entry);
    QVERIFY2(action, qPrintable(entry));
    // A real click at the middle of the entry takes the same path as a user's and also closes the
    // menu, which triggering the action directly would not do.
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(action).center());
}

// What a window system delivers for a double click: a click, then a double-click press and
// its release.
void doubleClick(QWidget *widget)
{
    QTest::mouseClick(widget, Qt::LeftButton);
    QTest::mouseDClick(widget, Qt::LeftButton);
    QTest::mouseRelease(widget, Qt::LeftButton);
}

void rightClick(QWidget *widget)
{
    const QPoint inside = widget->rect().center();
    // Built by hand with the local and the global position of the same point. sendEvent delivers
    // it before returning and does not take ownership, so the event may live on the stack.
    QContextMenuEvent event(QContextMenuEvent::Mouse, inside, widget->mapToGlobal(inside));
    QApplication::sendEvent(widget, &event);
}

// The 40 by 30 size matters: imagePreview waits for the image widget to take exactly this size.
QByteArray pngBytes()
{
    QImage image(40, 30, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

// A function ending in _data fills the rows for the test it is named after. Qt Test runs init and
// cleanup around each row, not just around each function, so no row sees the store or the
// recordings of another.
class MessageCardTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void preview_data();
    void preview();
    void structure_data();
    void structure();
    void status_data();
    void status();
    void menuEntries_data();
    void menuEntries();
    void menuActions();
    void menuAfterScreenIsGone();
    void selectionMenu_data();
    void selectionMenu();
    void imagePreview();
    void download_data();
    void download();
    void downloadStaysOnTheService_data();
    void downloadStaysOnTheService();
    void oneActionPerClick();
    void openDocument();

private:
    // A store whose client talks to `base`.
    void makeStore(const QUrl &base, std::optional<QString> token = std::nullopt);
    // Signs in to the devserver and makes a store for that sign-in.
    void startServer();
    // Needs startServer first, because it uses the signed-in client of the store. The answer's id
    // is what a record carries as its file_id.
    json uploaded(const QString &name, const QByteArray &bytes);

    // Declared ahead of the store and the host, so it is destroyed after both of them.
    MemoryPlatform m_platform;
    std::unique_ptr<ChatStore> m_store;
    std::unique_ptr<TestHost> m_host;
    std::unique_ptr<DevServerProcess> m_server;
    QTcpServer m_silent;
};

void MessageCardTest::init()
{
    // A new platform drops the recorded clipboard text and opened addresses. The tests compare
    // whole values, such as exactly one opened address, so nothing may be left from an earlier
    // row.
    m_platform = MemoryPlatform();
    // Accepts connections and never answers: requests stay in flight until their time limit.
    QVERIFY(m_silent.listen(QHostAddress::LocalHost));
}

void MessageCardTest::cleanup()
{
    // The host keeps a plain pointer to the store, so it and its cards have to go before the store
    // does.
    m_host.reset();
    // The preview test never makes a store, so the pointer can be null here.
    if (m_store)
        m_store->dispose();
    m_store.reset();
    // The server process is stopped after the store and its client are gone, so no client is left
    // talking to a server that has ended.
    m_server.reset();
    m_silent.close();
}

// Builds the client, the store and the host in that order, since each one needs the one before.
// Without a token the client starts without a sign-in, which is enough for the silent server.
void MessageCardTest::makeStore(const QUrl &base, std::optional<QString> token)
{
    auto *client = new ChatClient(m_platform.random, base);
    if (token)
        client->restoreSignIn(*token);
    // Each limit is well under the five seconds that the QTRY macros wait by default, so a request
    // to the silent server can run out of time while a test is still waiting for it.
    client->setTimeLimits({400ms, 2000ms, 300ms});
    m_store = std::make_unique<ChatStore>(client, m_platform.secureStore, m_platform.preferences,
                                          m_platform.random);
    // The client has to exist before the store, so it can only be given its parent afterwards.
    // From here on it is deleted together with the store.
    client->setParent(m_store.get());
    m_host = std::make_unique<TestHost>(m_store.get(), m_platform.platform());
}

void MessageCardTest::startServer()
{
    m_server = std::make_unique<DevServerProcess>(
        QStringList {QStringLiteral("--user"), QStringLiteral("alice:alice-pass-1"),
                     QStringLiteral("--companion-delay-ms"), QStringLiteral("20"),
                     QStringLiteral("--keepalive-ms"), QStringLiteral("0")});
    QVERIFY2(m_server->start(), qPrintable(m_server->errors()));
    // This client serves for the sign-in alone and dies with the function. Only the token from its
    // answer passes on to the client that the store uses.
    ChatClient login(m_platform.random, m_server->origin());
    const json answer = await(login.request(
        QStringLiteral("/api/auth/login"),
        json {{"username", "alice"}, {"password", "alice-pass-1"}, {"native", true}}));
    // The at call throws when the answer has no token, so a refused sign-in stops the test here
    // and not at a later request.
    makeStore(m_server->origin(), QString::fromStdString(answer.at("token")));
}

json MessageCardTest::uploaded(const QString &name, const QByteArray &bytes)
{
    return await(m_store->client()->uploadFile(name, bytes));
}

// Together the rows fix an order: text, caption, file name, title, then a general word. Empty and
// null values are passed over, so a text of "" with a caption and a file name gives the caption.
// An image type puts a label in front of the name, even when there is no name and the general word
// follows it.
void MessageCardTest::preview_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("expected");

    QTest::newRow("text") << QByteArray(R"({"text":"你好","caption":"说明"})") << "你好";
    QTest::newRow("caption when text is empty")
        << QByteArray(R"({"text":"","caption":"说明","filename":"a.txt"})") << "说明";
    QTest::newRow("caption when text is null")
        << QByteArray(R"({"text":null,"caption":"说明"})") << "说明";
    QTest::newRow("file name") << QByteArray(R"({"filename":"a.txt","title":"标题"})") << "a.txt";
    QTest::newRow("title") << QByteArray(R"({"title":"周报"})") << "周报";
    QTest::newRow("image") << QByteArray(R"({"filename":"a.png","mime":"image/png"})")
                           << "[图片] a.png";
    QTest::newRow("image outside the previewable types")
        << QByteArray(R"({"filename":"photo.bmp","mime":"image/bmp"})") << "[图片] photo.bmp";
    QTest::newRow("nothing") << QByteArray("{}") << "消息";
    QTest::newRow("nameless image") << QByteArray(R"({"mime":"image/gif"})") << "[图片] 消息";
}

void MessageCardTest::preview()
{
    QFETCH(QByteArray, record);
    QFETCH(QString, expected);
    QCOMPARE(messagePreview(parse(record)), expected);
}

// Widget names are made of a part name and the record's id, such as caption-m3. Only PlainText
// widgets may be listed as selectable or fixed, because structure looks those up by that type; the
// companion's text is checked as AgentMarkdown instead.
void MessageCardTest::structure_data()
{
    QTest::addColumn<QByteArray>("record");
    // Widgets by name: present, absent, selectable text and text that is not selectable.
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");
    QTest::addColumn<QStringList>("selectable");
    QTest::addColumn<QStringList>("fixed");
    // The file tile's small line and glyph; empty and -1 without a tile.
    QTest::addColumn<QString>("detail");
    QTest::addColumn<int>("glyph");

    // The tags have to come out as typed in a user's message, while the next row's asterisks go to
    // a Markdown widget.
    QTest::newRow("user text") << QByteArray(
        R"({"id":"m1","author":"user","kind":"text","text":"<b>hi</b>"})")
                               << QStringList {"bubble-m1", "text-m1", "read-m1"}
                               << QStringList {"quote-m1", "image-m1", "file-m1"}
                               << QStringList {"text-m1"} << QStringList {} << QString() << -1;
    QTest::newRow("companion reply with a quote") << QByteArray(
        R"({"id":"m2","author":"zhixiu","kind":"text","text":"**好**","reply_preview":{"id":"q1","text":"原来的话"}})")
                                                  << QStringList {"bubble-m2", "text-m2",
                                                                  "quote-m2"}
                                                  << QStringList {"read-m2"} << QStringList {}
                                                  << QStringList {} << QString() << -1;
    // 1536 bytes divided by 1024 give the 1.5 KB. The type shown is what follows the last dot, so
    // "report.final.PDF" yields PDF and not "final", and the upper case does not keep it from
    // getting the PDF icon.
    QTest::newRow("file with dots and an upper-case extension") << QByteArray(
        R"({"id":"m3","author":"user","kind":"file","file_id":"f3","filename":"report.final.PDF","mime":"application/pdf","size":1536,"caption":"周报"})")
                                                                << QStringList {"file-m3",
                                                                                "caption-m3"}
                                                                << QStringList {"image-m3",
                                                                                "text-m3"}
                                                                << QStringList {"caption-m3"}
                                                                << QStringList {} << "1.5 KB · PDF"
                                                                << int(ui::Icon::FilePdf);
    // With neither a file name nor a size there is nothing to work out the small line from, so a
    // fixed text is expected there.
    QTest::newRow("document without a file name")
        << QByteArray(
               R"({"id":"m4","author":"zhixiu","kind":"document","title":"周报","asset_id":"a4"})")
        << QStringList {"file-m4"} << QStringList {"image-m4"} << QStringList {} << QStringList {}
        << "文本文档 · 查看全文" << int(ui::Icon::FileText);
    // A BMP counts as an image for its icon but is shown as a file tile, not as a picture. Its
    // caption is expected as fixed text, where the PDF row expects a selectable one.
    QTest::newRow("image type without a preview") << QByteArray(
        R"({"id":"m5","author":"user","kind":"file","file_id":"f5","filename":"photo.bmp","mime":"image/bmp","size":10,"caption":"看看"})")
                                                  << QStringList {"file-m5", "caption-m5"}
                                                  << QStringList {"image-m5"} << QStringList {}
                                                  << QStringList {"caption-m5"} << "10 B · BMP"
                                                  << int(ui::Icon::FileImage);
    // Text that comes with a picture is found under image-text, not under the text name that plain
    // messages use.
    QTest::newRow("image with its text") << QByteArray(
        R"({"id":"m6","author":"user","kind":"file","file_id":"f6","filename":"a.png","mime":"image/png","size":10,"text":"图说"})")
                                         << QStringList {"image-m6", "image-text-m6"}
                                         << QStringList {"file-m6"} << QStringList {"image-text-m6"}
                                         << QStringList {} << QString() << -1;
}

void MessageCardTest::structure()
{
    QFETCH(QByteArray, record);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    QFETCH(QStringList, selectable);
    QFETCH(QStringList, fixed);
    QFETCH(QString, detail);
    QFETCH(int, glyph);

    // The card is built while the server stays silent, so what is checked here has to come from
    // the record alone.
    makeStore(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_silent.serverPort())));
    const json message = parse(record);
    MessageCard *card = m_host->show(message);
    for (const QString &name : present)
        QVERIFY2(card->findChild<QWidget *>(name), qPrintable(name));
    for (const QString &name : absent)
        QVERIFY2(!card->findChild<QWidget *>(name), qPrintable(name));
    for (const QString &name : selectable)
        QVERIFY2(card->findChild<PlainText *>(name)->isSelectable(), qPrintable(name));
    for (const QString &name : fixed)
        QVERIFY2(!card->findChild<PlainText *>(name)->isSelectable(), qPrintable(name));

    const QString id = QString::fromStdString(message.at("id"));
    QWidget *bubble = card->findChild<QWidget *>(QStringLiteral("bubble-") + id);
    const bool fromUser = message.at("author") == "user";
    QVERIFY(bubble->maximumWidth() <= 560);
    // The right edge of a QRect is its left plus its width minus one, so a bubble flush with the
    // right side of an 800 pixel card ends at 799.
    if (fromUser)
        QCOMPARE(bubble->geometry().right(), card->width() - 1);
    else
        QCOMPARE(bubble->geometry().left(), 0);

    if (auto *userText = card->findChild<PlainText *>(QStringLiteral("text-") + id))
        QCOMPARE(userText->text(), QStringLiteral("<b>hi</b>"));
    if (!fromUser && message.at("kind") == "text")
        QVERIFY(qobject_cast<AgentMarkdown *>(
            card->findChild<QWidget *>(QStringLiteral("text-") + id)));

    if (glyph >= 0) {
        QWidget *tile = card->findChild<QWidget *>(QStringLiteral("file-") + id);
        bool found = false;
        for (QLabel *label : tile->findChildren<QLabel *>()) {
            // The icon label is told apart by its glyph property. Any other QLabel in the tile has
            // to show the small line, so adding a further label to the tile would fail here.
            if (label->property("glyph").isValid()) {
                QCOMPARE(label->property("glyph").toInt(), glyph);
                found = true;
            } else {
                QCOMPARE(label->text(), detail);
            }
        }
        // Without this a tile that has no icon label at all would pass the loop.
        QVERIFY(found);
    }

    if (auto *quote = card->findChild<QWidget *>(QStringLiteral("quote-") + id)) {
        QCOMPARE(quote->findChild<PlainText *>()->text(), QStringLiteral("原来的话"));
        QLabel *jump = nullptr;
        for (QLabel *label : quote->findChildren<QLabel *>()) {
            if (label->accessibleName() == QStringLiteral("定位原消息"))
                jump = label;
        }
        QVERIFY(jump);
        // The click lands in the middle of the quote, not on the jump label, so the whole quote
        // has to react. It reports q1, the id of the quoted message, and not m2, the id of the
        // card.
        QTest::mouseClick(quote, Qt::LeftButton);
        QCOMPARE(m_host->quotes, QStringList {QStringLiteral("q1")});
    }
    if (auto *image = card->findChild<QWidget *>(QStringLiteral("image-") + id))
        QCOMPARE(image->accessibleName(), QStringLiteral("图片消息"));
}

void MessageCardTest::status_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("expected");
    // Also tells whether the status has to be in the theme's error colour: status compares the
    // colour with this same flag.
    QTest::addColumn<bool>("retry");

    QTest::newRow("read") << "read"
                          << "已读" << false;
    QTest::newRow("unread") << "unread"
                            << "未读" << false;
    QTest::newRow("sending") << "sending"
                             << "发送中" << false;
    QTest::newRow("failed") << "failed"
                            << "发送失败" << true;
}

// Read and unread come from a field of the record, so a plain record is enough. Sending and failed
// depend on what the store knows, so for those a real send is started against the silent server
// and the record is tied to it by its pending id.
void MessageCardTest::status()
{
    QFETCH(QString, state);
    QFETCH(QString, expected);
    QFETCH(bool, retry);

    makeStore(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_silent.serverPort())));
    json record = parse(R"({"id":"m1","author":"user","kind":"text","text":"你好"})");
    QString pendingId;
    if (state == QLatin1String("read") || state == QLatin1String("unread")) {
        record["agent_read_at"]
            = state == QLatin1String("read") ? json("2024-05-01T08:00:00Z") : json(nullptr);
    } else {
        // Started without waiting for its end. The checks below rely on the pending entry being
        // there as soon as this call returns.
        runDetached(m_store->send(QStringLiteral("你好"), std::nullopt));
        QCOMPARE(m_store->pending().size(), std::size_t(1));
        pendingId = QString::fromStdString(m_store->pending().front().at("client_message_id"));
        QVERIFY(m_store->inFlight(pendingId));
        // The server never answers, so the send leaves the in-flight state when its time limit
        // runs out, and the card is then shown for a failed message.
        if (state == QLatin1String("failed"))
            QTRY_VERIFY(!m_store->inFlight(pendingId));
        record["id"] = QString(QStringLiteral("pending-") + pendingId).toStdString();
        record["_pending_id"] = pendingId.toStdString();
    }
    MessageCard *card = m_host->show(record);
    const QString id = QString::fromStdString(record.at("id"));
    auto *status = card->findChild<QLabel *>(QStringLiteral("read-") + id);
    QVERIFY(status);
    QCOMPARE(status->text(), expected);
    const QColor error = ui::currentTheme().colors.error;
    QCOMPARE(status->palette().color(QPalette::WindowText) == error, retry);

    // For read and unread messages the pending id is empty, so the lookup is for a bare "retry-"
    // and has to find nothing.
    auto *button = card->findChild<QToolButton *>(QStringLiteral("retry-") + pendingId);
    QCOMPARE(button != nullptr, retry);
    if (button) {
        QCOMPARE(button->toolTip(), QStringLiteral("重试发送"));
        button->click();
        QVERIFY(m_store->inFlight(pendingId));
    }
    // Lets the running send finish, including one started again by the retry button, so that
    // cleanup does not dispose of the store in the middle of it.
    QTRY_VERIFY(pendingId.isEmpty() || !m_store->inFlight(pendingId));
}

// A pending message offers neither reply nor id. Download appears for the records of kind file,
// pending or not, but not for a document, and choose is last in each row.
void MessageCardTest::menuEntries_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("text") << QByteArray(R"({"id":"m1","author":"zhixiu","kind":"text","text":"a"})")
                          << QStringList {"reply", "copy", "id", "choose"};
    QTest::newRow("pending text") << QByteArray(
        R"({"id":"pending-k","_pending_id":"k","author":"user","kind":"text"})")
                                  << QStringList {"copy", "choose"};
    QTest::newRow("file") << QByteArray(
        R"({"id":"m2","author":"user","kind":"file","filename":"a.zip"})")
                          << QStringList {"reply", "copy", "id", "download", "choose"};
    QTest::newRow("pending file") << QByteArray(
        R"({"id":"pending-k","_pending_id":"k","author":"user","kind":"file","filename":"a.zip"})")
                                  << QStringList {"copy", "download", "choose"};
    QTest::newRow("document") << QByteArray(
        R"({"id":"m3","author":"zhixiu","kind":"document","title":"周报"})")
                              << QStringList {"reply", "copy", "id", "choose"};
}

void MessageCardTest::menuEntries()
{
    QFETCH(QByteArray, record);
    QFETCH(QStringList, expected);

    makeStore(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_silent.serverPort())));
    MessageCard *card = m_host->show(parse(record));
    rightClick(card->findChild<QWidget *>(QStringLiteral("bubble-") + card->id()));
    QMenu *menu = openMenu();
    QVERIFY(menu);
    QCOMPARE(menu->objectName(), QStringLiteral("message-menu"));
    QCOMPARE(entries(menu), expected);
    // Closing the menu without a choice must have no effect, which the empty reply list and
    // clipboard confirm.
    menu->close();
    QTRY_VERIFY(!QApplication::activePopupWidget());
    QVERIFY(m_host->replies.empty());
    QVERIFY(m_platform.clipboard->stored.isEmpty());
}

// Opens the menu directly through messageMenu, without a card. Each choice closes the menu, so
// every action needs a new one.
void MessageCardTest::menuActions()
{
    makeStore(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_silent.serverPort())));
    // The text is empty and both a file name and a title are set, so copy has to pass over the
    // text and take a.zip ahead of the title.
    const json file = parse(
        R"({"id":"m2","author":"user","kind":"file","text":"","filename":"a.zip","title":"t"})");

    runDetached(messageMenu(*m_host, file, QPoint(10, 10)));
    choose(openMenu(), QStringLiteral("copy"));
    QTRY_COMPARE(m_platform.clipboard->stored, QStringLiteral("a.zip"));

    runDetached(messageMenu(*m_host, file, QPoint(10, 10)));
    choose(openMenu(), QStringLiteral("id"));
    QTRY_COMPARE(m_platform.clipboard->stored, QStringLiteral("m2"));

    runDetached(messageMenu(*m_host, file, QPoint(10, 10)));
    choose(openMenu(), QStringLiteral("reply"));
    QTRY_COMPARE(m_host->replies.size(), std::size_t(1));
    // The host has to receive the complete record, not only its id.
    QVERIFY(m_host->replies.front() == file);
}

void MessageCardTest::menuAfterScreenIsGone()
{
    makeStore(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_silent.serverPort())));
    const json text = parse(R"({"id":"m1","author":"zhixiu","kind":"text","text":"a"})");
    runDetached(messageMenu(*m_host, text, QPoint(10, 10)));
    QMenu *menu = openMenu();
    QVERIFY(menu);
    // Destroys the screen while its menu is still open. The menu is used again on the next line,
    // so it must not be deleted along with the host.
    m_host.reset();
    choose(menu, QStringLiteral("copy"));
    QTRY_VERIFY(!QApplication::activePopupWidget());
    // Gives an action that runs late the time to reach the clipboard before the check that nothing
    // was copied.
    QTest::qWait(50);
    QVERIFY(m_platform.clipboard->stored.isEmpty());
}

// The rows cover a user's text, a companion reply and a file caption. They hold the same words, so
// one comparison serves them all. The pending row lacks reply and id, as it does in the message
// menu.
void MessageCardTest::selectionMenu_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("user text") << QByteArray(
        R"({"id":"m1","author":"user","kind":"text","text":"选中的字"})")
                               << QStringList {"selection-copy", "selection-all", "reply", "id"};
    QTest::newRow("companion reply")
        << QByteArray(R"({"id":"m2","author":"zhixiu","kind":"text","text":"选中的字"})")
        << QStringList {"selection-copy", "selection-all", "reply", "id"};
    QTest::newRow("pending file caption") << QByteArray(
        R"({"id":"pending-k","_pending_id":"k","author":"user","kind":"file","filename":"a.zip","caption":"选中的字"})")
                                          << QStringList {"selection-copy", "selection-all",
                                                          "download"};
}

void MessageCardTest::selectionMenu()
{
    QFETCH(QByteArray, record);
    QFETCH(QStringList, expected);

    makeStore(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_silent.serverPort())));
    MessageCard *card = m_host->show(parse(record));
    const QString id = card->id();

    // Nothing selected: the message menu.
    rightClick(card->findChild<QWidget *>(QStringLiteral("bubble-") + id));
    QMenu *menu = openMenu();
    QCOMPARE(menu->objectName(), QStringLiteral("message-menu"));
    menu->close();
    // The old popup has to be gone first, since openMenu returns whichever menu is active and
    // would hand back this one again.
    QTRY_VERIFY(!QApplication::activePopupWidget());

    // Finds the widget that holds the words: a user's text, else a caption, else the companion's
    // reply, which is not a PlainText and is reached through SelectableText.
    QWidget *target = card->findChild<PlainText *>(QStringLiteral("text-") + id);
    if (!target)
        target = card->findChild<PlainText *>(QStringLiteral("caption-") + id);
    if (target) {
        const int middle = target->height() / 2;
        // Dragging from the left edge to the right edge at half height selects the whole of a
        // single line.
        QTest::mousePress(target, Qt::LeftButton, {}, QPoint(0, middle));
        QTest::mouseMove(target, QPoint(target->width() - 1, middle));
        QTest::mouseRelease(target, Qt::LeftButton, {}, QPoint(target->width() - 1, middle));
    } else {
        auto *text = card->findChild<SelectableText *>();
        text->setFocus();
        text->selectAll();
        target = text;
    }
    // The selection has to reach the host before the right click, because it decides between the
    // message menu and the selection menu.
    QTRY_COMPARE(m_host->selectedText(id), QStringLiteral("选中的字"));

    rightClick(target);
    menu = openMenu();
    QCOMPARE(menu->objectName(), QStringLiteral("selection-menu"));
    QCOMPARE(entries(menu), expected);
    choose(menu, QStringLiteral("selection-copy"));
    QTRY_COMPARE(m_platform.clipboard->stored, QStringLiteral("选中的字"));
}

// Follows one picture from upload to thumbnail to viewer, then shows the same card type for an
// unknown file and for bytes that do not match the named type.
void MessageCardTest::imagePreview()
{
    startServer();
    const QByteArray bytes = pngBytes();
    const json stored = uploaded(QStringLiteral("pic.png"), bytes);
    json record = json {{"id", "m1"},
                        {"author", "user"},
                        {"kind", "file"},
                        {"file_id", stored.at("id")},
                        {"filename", "pic.png"},
                        {"mime", "image/png"},
                        {"size", bytes.size()}};

    MessageCard *card = m_host->show(record);
    QWidget *image = card->findChild<QWidget *>(QStringLiteral("image-m1"));
    // The widget takes the size of the picture only once the file has been fetched and decoded, so
    // this wait covers both.
    QTRY_COMPARE(image->size(), QSize(40, 30));
    QVERIFY(!image->findChild<QLabel *>(QStringLiteral("image-error")));

    QTest::mouseClick(image, Qt::LeftButton);
    auto *viewer = m_host->findChild<ImageViewer *>(QStringLiteral("image-viewer"));
    QVERIFY(viewer);
    QTRY_VERIFY(viewer->isVisible());
    auto *close = viewer->findChild<QToolButton *>(QStringLiteral("image-viewer-close"));
    QCOMPARE(close->toolTip(), QStringLiteral("关闭"));
    QVERIFY(!viewer->findChild<QLabel *>(QStringLiteral("image-viewer-error"))->isVisible());
    close->click();
    // Closing has to delete the viewer and not merely hide it. The next search by the same name
    // would otherwise find the old one.
    QTRY_VERIFY(!m_host->findChild<ImageViewer *>(QStringLiteral("image-viewer")));

    // A file the service does not know: both places say so.
    record["id"] = "m2";
    record["file_id"] = "missing";
    card = m_host->show(record);
    image = card->findChild<QWidget *>(QStringLiteral("image-m2"));
    QLabel *error = nullptr;
    // The assignment is meant: the macro evaluates it again and again until the label exists, and
    // leaves the pointer set for the lines below.
    QTRY_VERIFY((error = image->findChild<QLabel *>(QStringLiteral("image-error"))));
    QCOMPARE(error->text(), QStringLiteral("图片加载失败，可右键下载"));
    // A picture that failed to load still opens the viewer when clicked, and the viewer then shows
    // its own, shorter message.
    QTest::mouseClick(image, Qt::LeftButton);
    viewer = m_host->findChild<ImageViewer *>(QStringLiteral("image-viewer"));
    QVERIFY(viewer);
    auto *viewerError = viewer->findChild<QLabel *>(QStringLiteral("image-viewer-error"));
    QTRY_VERIFY(viewerError->isVisible());
    QCOMPARE(viewerError->text(), QStringLiteral("图片加载失败"));
    viewer->close();

    // Only the format the record names is decoded: PNG bytes behind a GIF record are not shown.
    record["id"] = "m3";
    record["file_id"] = uploaded(QStringLiteral("other.png"), bytes).at("id");
    record["mime"] = "image/gif";
    card = m_host->show(record);
    image = card->findChild<QWidget *>(QStringLiteral("image-m3"));
    QTRY_VERIFY(image->findChild<QLabel *>(QStringLiteral("image-error")));
}

// In the ticket row with an unknown file the service refuses before any address exists. In the
// last row an address is handed over but the opener reports failure.
void MessageCardTest::download_data()
{
    QTest::addColumn<bool>("ticketMode");
    QTest::addColumn<bool>("knownFile");
    QTest::addColumn<bool>("openerWorks");

    QTest::newRow("bearer") << false << true << true;
    QTest::newRow("ticket") << true << true << true;
    QTest::newRow("ticket refused") << true << false << true;
    QTest::newRow("browser does not open") << false << true << false;
}

void MessageCardTest::download()
{
    QFETCH(bool, ticketMode);
    QFETCH(bool, knownFile);
    QFETCH(bool, openerWorks);

    startServer();
    const QByteArray bytes("年度报告的内容");
    const json stored = uploaded(QStringLiteral("report.final.PDF"), bytes);
    const QString fileId = knownFile ? QString::fromStdString(stored.at("id")) : "missing";
    // This flag selects the way of downloading: true leads to a plain address without a query,
    // false makes the card ask the service for a ticket first.
    json session = {{"timeline_id", "t"}, {"development_identity", !ticketMode}};
    m_store->client()->adoptSession(ChatSession::read(session, ChatSession::AbsentDemo::Enabled));
    m_platform.urlOpener->succeed = openerWorks;

    MessageCard *card = m_host->show(json {{"id", "m1"},
                                           {"author", "user"},
                                           {"kind", "file"},
                                           {"file_id", fileId.toStdString()},
                                           {"filename", "report.final.PDF"},
                                           {"mime", "application/pdf"},
                                           {"size", bytes.size()}});
    QTest::mouseClick(card->findChild<QWidget *>(QStringLiteral("file-m1")), Qt::LeftButton);

    if (!knownFile || !openerWorks) {
        QTRY_COMPARE(m_host->notices, QStringList {QStringLiteral("文件暂时无法下载。")});
        // Both failures show the same notice and differ only here: a refused ticket never reaches
        // the opener, while a browser that does not open has been given one address.
        QCOMPARE(m_platform.urlOpener->opened.size(), openerWorks ? 0 : 1);
        return;
    }
    QTRY_COMPARE(m_platform.urlOpener->opened.size(), 1);
    QVERIFY(m_host->notices.isEmpty());
    const QUrl opened = m_platform.urlOpener->opened.front();
    // The query is left out of this comparison, because a ticket is not known beforehand. Whether
    // there is one at all is checked next.
    QCOMPARE(opened.adjusted(QUrl::RemoveQuery),
             m_server->origin().resolved(QUrl("/api/chat/files/" + fileId + "/download")));
    QCOMPARE(opened.hasQuery(), ticketMode);

    if (!ticketMode)
        return;
    // The browser has no sign-in: the address alone must fetch the file.
    QNetworkAccessManager browser;
    std::unique_ptr<QNetworkReply> reply(browser.get(QNetworkRequest(opened)));
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QCOMPARE(reply->readAll(), bytes);
}

// Only an address on the service itself may be opened. The same host with another port already
// counts as elsewhere.
void MessageCardTest::downloadStaysOnTheService_data()
{
    QTest::addColumn<QString>("address"); // what the ticket names; %1 is the service's host:port
    QTest::addColumn<bool>("opens");
    QTest::newRow("the service") << "/api/chat/files/f1/download?ticket=t" << true;
    QTest::newRow("another host") << "https://elsewhere.example/f1" << false;
    QTest::newRow("another port") << "http://127.0.0.1:1/f1" << false;
    QTest::newRow("user information") << "http://%1@evil.example/f1" << false;
    QTest::newRow("not the web") << "file:///etc/passwd" << false;
}

void MessageCardTest::downloadStaysOnTheService()
{
    QFETCH(QString, address);
    QFETCH(bool, opens);
    ScriptedServer service;
    const QString hostPort = service.base().authority();
    // Every request gets the row's address as its ticket answer. In rows without %1 the arg call
    // leaves the address as it is.
    service.script = [&](const ReceivedRequest &) {
        json answer = json::object();
        answer["url"] = address.arg(hostPort).toStdString();
        return ScriptedReply {200, QByteArray::fromStdString(answer.dump())};
    };
    makeStore(service.base(), QStringLiteral("tok"));
    // With false the card has to ask for a ticket, which is how the scripted address reaches it.
    json session = {{"timeline_id", "t"}, {"development_identity", false}};
    m_store->client()->adoptSession(ChatSession::read(session, ChatSession::AbsentDemo::Enabled));
    MessageCard *card = m_host->show(json {{"id", "m1"},
                                           {"author", "user"},
                                           {"kind", "file"},
                                           {"file_id", "f1"},
                                           {"filename", "a.pdf"},
                                           {"mime", "application/pdf"},
                                           {"size", 3}});
    QTest::mouseClick(card->findChild<QWidget *>(QStringLiteral("file-m1")), Qt::LeftButton);
    if (opens) {
        QTRY_COMPARE(m_platform.urlOpener->opened.size(), 1);
        // The ticket's address is relative, so it has to be resolved against the service before it
        // is opened.
        QCOMPARE(m_platform.urlOpener->opened.front(), service.base().resolved(QUrl(address)));
        return;
    }
    QTRY_COMPARE(m_host->notices, QStringList {QStringLiteral("文件暂时无法下载。")});
    QVERIFY(m_platform.urlOpener->opened.isEmpty());
}

// Checks that further clicks start nothing new while the first action is running, and that a
// double click on a download that finishes at once still opens it a single time.
void MessageCardTest::oneActionPerClick()
{
    // A service that holds every answer until told, so each action stays running.
    ScriptedServer service;
    service.script = [](const ReceivedRequest &) {
        ScriptedReply reply;
        reply.held = true;
        return reply;
    };
    makeStore(service.base(), QStringLiteral("tok"));
    MessageCard *card = m_host->show(json {{"id", "m1"},
                                           {"author", "zhixiu"},
                                           {"kind", "document"},
                                           {"asset_id", "a1"},
                                           {"title", "周报"}});
    QWidget *tile = card->findChild<QWidget *>(QStringLiteral("file-m1"));
    // A double click, then another click while the document is on its way.
    doubleClick(tile);
    QTest::mouseClick(tile, Qt::LeftButton);
    QTRY_COMPARE(service.heldCount(), 1);
    // One held answer would satisfy the line above even if a second request were about to follow.
    // The extra 50 ms let such a request arrive before the total is checked.
    QTest::qWait(50);
    QCOMPARE(service.received.size(), 1);
    // Answers the one held request, after which exactly one document page may exist.
    service.release(ScriptedReply {200, R"({"title":"周报","content":"正文"})"});
    QTRY_COMPARE(m_host->findChildren<ui::Page *>(QStringLiteral("document-page")).size(), 1);

    // A download that needs no ticket is at once; a double click on its file is still one.
    json session = {{"timeline_id", "t"}, {"development_identity", true}};
    m_store->client()->adoptSession(ChatSession::read(session, ChatSession::AbsentDemo::Enabled));
    card = m_host->show(json {{"id", "m2"},
                              {"author", "user"},
                              {"kind", "file"},
                              {"file_id", "f2"},
                              {"filename", "a.pdf"},
                              {"mime", "application/pdf"},
                              {"size", 3}});
    doubleClick(card->findChild<QWidget *>(QStringLiteral("file-m2")));
    QTRY_COMPARE(m_platform.urlOpener->opened.size(), 1);
    QTest::qWait(50);
    // Compared again after a pause, because the wait above ends with the first opened address and
    // would miss a second one.
    QCOMPARE(m_platform.urlOpener->opened.size(), 1);
}

// Gets a real document from the devserver's companion, opens it by clicking its card and compares
// the page with the asset fetched directly. It ends with an id the service does not know.
void MessageCardTest::openDocument()
{
    startServer();
    await(m_store->send(QStringLiteral("请帮我写一份文档"), std::nullopt));
    // The companion answers with a document after its delay.
    json document;
    // Asks up to 100 times with 100 ms between, about ten seconds in all, though the server is
    // started with a companion delay of only 20 ms.
    for (int attempt = 0; attempt < 100 && document.is_null(); ++attempt) {
        const json page = await(m_store->client()->request(QStringLiteral("/api/chat/messages")));
        for (const json &message : page.at("messages")) {
            if (message.at("kind") == "document")
                document = message;
        }
        if (document.is_null())
            QTest::qWait(100);
    }
    QVERIFY(!document.is_null());
    const QString assetId = QString::fromStdString(document.at("asset_id"));
    // Fetched apart from the card, so the page is compared with what the service holds and not
    // with what the card received.
    const json asset
        = await(m_store->client()->request(QStringLiteral("/api/chat/assets/") + assetId));

    MessageCard *card = m_host->show(document);
    QTest::mouseClick(card->findChild<QWidget *>(QStringLiteral("file-") + card->id()),
                      Qt::LeftButton);
    ui::Page *page = nullptr;
    QTRY_VERIFY((page = m_host->findChild<ui::Page *>(QStringLiteral("document-page"))));
    auto *content = page->findChild<PlainText *>(QStringLiteral("document-content"));
    QCOMPARE(content->text(), QString::fromStdString(asset.at("content")));
    QVERIFY(content->isSelectable());
    // The page may have other labels as well, so one that shows the asset's title is enough.
    bool titled = false;
    for (QLabel *label : page->findChildren<QLabel *>())
        titled = titled || label->text() == QString::fromStdString(asset.at("title"));
    QVERIFY(titled);
    QVERIFY(m_host->notices.isEmpty());
    page->close();

    // Qualified because inside this member function the plain name means the test itself. The call
    // is awaited, so the notice can be compared right after it without polling.
    await(zhixiu::openDocument(*m_host, QStringLiteral("missing")));
    QCOMPARE(m_host->notices, QStringList {QStringLiteral("文档暂时无法打开，请检查连接后重试。")});
}

// The cards are widgets and need a QApplication, which this macro creates before it runs the
// tests.
QTEST_MAIN(MessageCardTest)
#include "message_card_test.moc"
