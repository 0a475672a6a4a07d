/*
 * Runs the chat screen against a devserver process and checks what its widgets show. init() gives
 * each test its own server and a control client; seed(), exchange() and pushState() change the
 * service's side through that client. open() then builds a second client, a session and a window
 * on the same account token, so a change made before it comes with the first load and a later one
 * arrives live. Some tests hand events straight to the store's receive() to fix order and times.
 * Widgets catch up over later turns of the event loop, hence the QTRY waits before most checks.
 */
#include "../service/chat_store_test_support.h"
#include "../service/devserver_sign_in.h"
#include "await.h"
#include "chat/attention_debug_panel.h"
#include "chat/chat_page.h"
#include "chat/chat_search.h"
#include "chat/composer.h"
#include "chat/message_column.h"
#include "chat/message_time.h"
#include "chat/search_bar.h"
#include "devserver_process.h"
#include "memory_platform.h"
#include "screen_window.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/detached_task.h"
#include "session/session.h"
#include "settings/settings_page.h"
#include "text/plain_text.h"
#include "text/selectable_text.h"
#include "ui/app_theme.h"
#include "ui/card.h"
#include "ui/navigator.h"
#include "ui/notice.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using namespace zhixiu;
using namespace zhixiu::testing;
using namespace std::chrono_literals;

namespace {

// Null means that no descendant has this object name or that the one with it is not a T. Hidden
// widgets are found too, so a result says nothing about visibility; shown() answers that.
template<typename T> T *find(QObject *root, const QString &name)
{
    return root->findChild<T *>(name);
}

// The label's text; empty while there is no such label (rows are built a turn later).
QString labelText(QObject *root, const QString &name)
{
    // The label is looked up anew on each call, so a QTRY_COMPARE around this function can poll
    // through the time before a row is built and through a rebuild that replaces the label.
    auto *label = find<QLabel>(root, name);
    return label ? label->text() : QString();
}

bool shown(QWidget *widget)
{
    // Visibility is judged relative to the window, so a widget under a hidden parent counts as not
    // shown, while one scrolled out of the viewport still counts as shown. A null widget is simply
    // not shown, which lets callers pass find() results straight in.
    return widget && widget->isVisibleTo(widget->window());
}

// The store's timers, on a clock a test can set.
class ClockTimers : public FastTimers
{
public:
    // While this is invalid, as it is by default, now() falls back to the clock of FastTimers. A
    // local time may be assigned, because now() converts it to UTC on the way out.
    QDateTime at;
    QDateTime now() const override { return at.isValid() ? at.toUTC() : FastTimers::now(); }
};

// A message record as the service sends it, "m<seq>" made `minutes` after 08:00 UTC on
// 2026-12-14.
json timedMessage(qint64 seq, const char *author, int minutes)
{
    json record = message(QStringLiteral("m%1").arg(seq), seq, author);
    // Replaces the time set by message(). For example, `minutes` = 10 gives 08:10 UTC; the gaps
    // between such times are what the time labels in rowsFollowTheStore() depend on.
    record["created_at"] = QDateTime(QDate(2026, 12, 14), QTime(8, 0), QTimeZone::utc())
                               .addSecs(minutes * 60)
                               .toString(Qt::ISODateWithMs)
                               .toStdString();
    return record;
}

} // namespace

// The conversation screen against the real devserver.
class ChatPageTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls init() and cleanup() around each test function, and again for each data row,
    // so every row of a _data() table gets a new server and an empty device.
    void init();
    void cleanup();

    void pendingSendsAsDisplayRecords_data();
    void pendingSendsAsDisplayRecords();
    void highlightCurve_data();
    void highlightCurve();

    void conversationEndToEnd();
    void failedSendShowsRetry();
    void statusRowsFollowTheStore();
    void returningFromSettingsReloadsTheQuota();
    void newMessagesKeepTheReadingPosition();
    void returnButtonNeedsFifteenBelow();
    void quoteJumpLoadsOlderHistory();
    void quoteToMissingMessageEndsAtOnce();
    void accountThemeOnlyWithoutDeviceChoice();
    void themeSwitchRecoloursTheScreen();
    void longHistoryBuildsOnlyVisibleRows();
    void rowsFollowTheStore_data();
    void rowsFollowTheStore();
    void labelsMoveOnAtTheDayChange();

    void debugPanelBeforeTheFirstSync();
    void debugPanelShowsTheCompanionState();
    void debugPanelKeepsSectionsScrollAndSelection();
    void debugPanelSkipsMalformedState();
    void debugPanelBesideFromSevenHundredSixty();

    void searchFromTheKeyboardReachesOlderPages();
    void searchStepsWithEnterAndArrows();
    void chosenMessagesExportAsMarkdown();

private:
    // Sends a request through the control client and waits for its answer. In these tests a call
    // without a body reads something, and a call with one changes something.
    json call(const QString &path, std::optional<json> body = std::nullopt);
    void seed(int count, const char *author = "zhixiu");
    // Opens the screen in a window of its own on a fresh store.
    ChatPage *open();
    // The offset is counted in pixels up from the bottom, the same way as ChatPage::offset(): 0 is
    // the newest end and the bar's maximum is the top.
    void scrollToOffset(int offset);
    // Posts a message of the user, optionally quoting `replyTo`, and waits for the companion's
    // answer; the ids of both.
    std::pair<QString, QString> exchange(const QString &text, const QString &replyTo = {});
    // Pushes companion state through the devserver and waits until the store holds it.
    void pushState(const json &state);
    // Opens the debug panel the way a user does: settings, then "注意力调试".
    AttentionDebugPanel *openDebugPanel();

    std::unique_ptr<DevServerProcess> m_server;
    MemoryPlatform m_platform;
    // Shared with the session that open() builds, so a test can set the clock or freeze a further
    // timer while the screen is running.
    std::shared_ptr<ClockTimers> m_timers;
    QString m_token;
    // Stands apart from the page's own client, so the tests can go on steering the service while
    // the page is offline or waiting for an answer.
    std::unique_ptr<ChatClient> m_control;
    std::unique_ptr<Session> m_session;
    std::unique_ptr<QWidget> m_window;
    // Borrowed from openScreen() and valid as long as m_window lives; null before open() and after
    // cleanup().
    ChatPage *m_page = nullptr;
};

namespace {

// What the rows show against what the store holds: empty when they agree, else the first
// difference.
QString rowsAgainstStore(ChatPage *page)
{
    const ChatStore *store = page->store();
    const MessageColumn *column = page->column();
    // The expected rows are the confirmed messages followed by the sends still pending, the latter
    // turned into the display form that pendingSendsAsDisplayRecords() checks.
    std::vector<json> records = store->messages();
    for (const json &body : store->pending())
        records.push_back(pendingDisplayRecord(body));
    // The counts are compared first because the loop below uses one index for both the rows and
    // the records.
    if (column->count() != int(records.size()))
        return QStringLiteral("%1 rows for %2 records").arg(column->count()).arg(records.size());
    // Gives no time for index -1, the missing neighbour of the first row, and none for a record
    // whose "created_at" is absent or null, as it can be for a pending send.
    const auto created = [&](int index) {
        return index >= 0 && records[std::size_t(index)].contains("created_at")
                && records[std::size_t(index)]["created_at"].is_string()
            ? std::optional<QString>(
                QString::fromStdString(records[std::size_t(index)]["created_at"]))
            : std::nullopt;
    };
    for (int index = 0; index < column->count(); ++index) {
        const json &record = records[std::size_t(index)];
        const QString id = QString::fromStdString(record.at("id"));
        if (column->idAt(index) != id)
            return QStringLiteral("row %1 is %2, not %3").arg(index).arg(column->idAt(index), id);
        // A row outside the built range is null here. With ten rows, the ones at 7, 8 and 9 must
        // exist; an earlier row may be missing and then has only its id checked.
        QWidget *row = column->rowAt(index);
        // The list rests at its newest end: at least the newest rows are built.
        if (!row && index + 3 >= column->count())
            return QStringLiteral("row %1 is not built").arg(index);
        if (!row)
            continue;
        auto *card = row->findChild<MessageCard *>();
        // Compares the whole record, so a change that leaves the id alone, such as a read receipt,
        // is noticed when the card still holds the older version.
        if (!card || card->record() != record)
            return QStringLiteral("row %1 shows another record of %2").arg(index).arg(id);
        // The label depends on the message before this one and on whether this is the true start
        // of the history. A row put in above can therefore change the label of the row below it,
        // and `now` must come from the store's own timers to match a clock set by a test.
        const auto label
            = messageTimeLabel(created(index), created(index - 1), index == 0 && !store->hasMore(),
                               store->timers()->now().toLocalTime());
        const auto *time = row->findChild<QLabel *>(QStringLiteral("time-") + id);
        // A message that needs no label and a row without a label widget both become an empty
        // string here, so they agree.
        if (label.value_or(QString()) != (time ? time->text() : QString()))
            return QStringLiteral("row %1 is labelled \"%2\", not \"%3\"")
                .arg(index)
                .arg(time ? time->text() : QString(), label.value_or(QString()));
    }
    return {};
}

} // namespace

void ChatPageTest::init()
{
    // Test control opens the /api/test/ calls used by the helpers. The short companion delay keeps
    // the waits for an answer well within the five seconds that QTRY macros allow by default.
    m_server = std::make_unique<DevServerProcess>(
        QStringList {QStringLiteral("--test-control"), QStringLiteral("--user"),
                     QStringLiteral("alice:alice-pass-1"), QStringLiteral("--companion-delay-ms"),
                     QStringLiteral("20"), QStringLiteral("--keepalive-ms"), QStringLiteral("0")});
    // A failure inside init() makes Qt Test skip the test function itself, so no test runs against
    // a server that did not start.
    QVERIFY2(m_server->start(), qPrintable(m_server->errors()));
    // Starts each test with a new device, so that preferences or file picker answers left by an
    // earlier test have no effect.
    m_platform = MemoryPlatform();
    m_timers = std::make_shared<ClockTimers>();
    m_timers->frozen = {ChatTimer::Heartbeat, ChatTimer::Watchdog};
    m_control = std::make_unique<ChatClient>(m_platform.random, m_server->origin());
    // The account is signed in once. The token goes back into the control client here and into the
    // page's client in open(), so both act for the same user.
    m_token = signInTestAccount(*m_control);
    m_control->restoreSignIn(m_token);
}

void ChatPageTest::cleanup()
{
    // The screen borrows the session: it goes first.
    m_window.reset();
    // The pointer refers to a widget inside the window just destroyed, so it is cleared along with
    // it. The session and both clients go before the server, which leaves no client talking to a
    // process that has ended.
    m_page = nullptr;
    m_session.reset();
    m_control.reset();
    m_server.reset();
}

json ChatPageTest::call(const QString &path, std::optional<json> body)
{
    return await(m_control->request(path, std::move(body)));
}

void ChatPageTest::seed(int count, const char *author)
{
    // Returns when the service has answered, which may be before an open page has received the
    // messages. Callers with a page open wait for the store's message count before they check
    // anything else.
    json body = json::object();
    body["count"] = count;
    body["author"] = author;
    call(QStringLiteral("/api/test/seed-messages"), body);
}

ChatPage *ChatPageTest::open()
{
    auto *client = new ChatClient(m_platform.random, m_server->origin());
    client->restoreSignIn(m_token);
    // Short limits make a request that gets no answer fail quickly; failedSendShowsRetry() needs
    // this to see the failed state within its wait.
    client->setTimeLimits({1000ms, 1000ms, 300ms});
    // Call open() once per test. A second call would replace the session here while the old
    // window, which borrows it, was still alive; cleanup() keeps the order by dropping the window
    // first.
    m_session = std::make_unique<Session>(m_platform.platform(), client, m_timers);
    m_window = std::make_unique<QWidget>();
    m_page = openScreen(*m_window, *m_session);
    return m_page;
}

void ChatPageTest::scrollToOffset(int offset)
{
    QScrollBar *bar = m_page->list()->verticalScrollBar();
    // With a maximum of 1000, an offset of 30 sets the bar to 970. Passing the maximum itself
    // gives 0, the top. The layout must have settled before this call, since the maximum grows as
    // rows are added.
    bar->setValue(bar->maximum() - offset);
}

void ChatPageTest::pendingSendsAsDisplayRecords_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("expected");
    QTest::newRow("text")
        << R"({"client_message_id":"k1","text":"你好","file_id":null,"asset_id":null,"_created_at":"2026-12-15T01:00:00.000Z"})"
        << R"({"id":"pending-k1","_pending_id":"k1","author":"user","kind":"text","filename":"文件","title":"文档","size":0,"mime":null,"caption":"你好","created_at":"2026-12-15T01:00:00.000Z","reply_preview":null})";
    // The "_file" object supplies name, size and type, and the typed words move to "caption" while
    // "text" becomes empty. There is no "_created_at" in the input, so the result must hold an
    // explicit null.
    QTest::newRow("file")
        << R"({"client_message_id":"k2","text":"看这个","file_id":"f1","_file":{"id":"f1","filename":"a.PDF","size":12,"mime":"application/pdf"},"_reply_preview":{"id":"m1","text":"原话"}})"
        << R"({"id":"pending-k2","_pending_id":"k2","author":"user","kind":"file","text":"","filename":"a.PDF","title":"a.PDF","size":12,"mime":"application/pdf","caption":"看这个","created_at":null,"reply_preview":{"id":"m1","text":"原话"}})";
    // An "asset_id" without a file makes the kind "document". The name, title and size fall back
    // to the same defaults as in the text row, as the body has no details of the document.
    QTest::newRow("document")
        << R"({"client_message_id":"k3","text":"看看","asset_id":"a1"})"
        << R"({"id":"pending-k3","_pending_id":"k3","author":"user","kind":"document","filename":"文件","title":"文档","size":0,"mime":null,"caption":"看看","created_at":null,"reply_preview":null})";
}

void ChatPageTest::pendingSendsAsDisplayRecords()
{
    QFETCH(QString, body);
    QFETCH(QString, expected);
    const json shown = pendingDisplayRecord(json::parse(body.toStdString()));
    const json want = json::parse(expected.toStdString());
    // Walks the expected keys, so extra keys in the result are allowed. The "<missing>" default
    // keeps an absent key apart from a null one: where null is expected, leaving the key out
    // fails.
    for (auto it = want.begin(); it != want.end(); ++it)
        QVERIFY2(shown.value(it.key(), json("<missing>")) == it.value(), it.key().c_str());
}

void ChatPageTest::highlightCurve_data()
{
    QTest::addColumn<double>("t");
    QTest::addColumn<double>("strength");
    // The points fix the shape over a run from 0 to 1: up to full strength at 0.24, with 0.12 as
    // the halfway point, still full at 0.35, then down through 0.5 at 0.70 to nothing at the end.
    QTest::newRow("start") << 0.0 << 0.0;
    QTest::newRow("half rise") << 0.12 << 0.5;
    QTest::newRow("top") << 0.24 << 1.0;
    QTest::newRow("hold") << 0.35 << 1.0;
    QTest::newRow("half fall") << 0.70 << 0.5;
    QTest::newRow("end") << 1.0 << 0.0;
}

void ChatPageTest::highlightCurve()
{
    QFETCH(double, t);
    QFETCH(double, strength);
    // The small tolerance absorbs floating-point rounding in the curve's arithmetic, where an
    // exact comparison could fail.
    QVERIFY(std::abs(ChatPage::highlightCurve(t) - strength) < 1e-6);
}

void ChatPageTest::conversationEndToEnd()
{
    open();
    QTRY_VERIFY(m_page->store()->connected());
    // The server is new and nothing was seeded, so the hint for an empty conversation must show
    // and there is no older page to offer.
    QVERIFY(shown(find<QLabel>(m_page, "chat-empty")));
    QVERIFY(!shown(find<QPushButton>(m_page, "load-older")));
    QCOMPARE(find<QLabel>(m_page, "connection-status")->text(),
             QStringLiteral("本地演示 · 无模型"));

    auto *input = find<QPlainTextEdit>(m_page, "chat-input");
    QVERIFY(input);
    input->setFocus();
    // The text is inserted as a whole because key events are a poor way to enter Chinese; the
    // Return that follows is a real key press, since sending by key is what is tested.
    input->insertPlainText(QStringLiteral("你好，芷岫"));
    QTest::keyClick(input, Qt::Key_Return);
    QTRY_VERIFY(input->toPlainText().isEmpty());
    // The user's message is read, then answered.
    QTRY_VERIFY_WITH_TIMEOUT(m_page->store()->messages().size() >= 2, 10000);
    // The history was empty before, so the first message is the user's and the last is the
    // companion's answer.
    const QString mine = QString::fromStdString(m_page->store()->messages().front().at("id"));
    QTRY_COMPARE(labelText(m_page, "read-" + mine), QStringLiteral("已读"));
    const QString reply = QString::fromStdString(m_page->store()->messages().back().at("id"));
    QTRY_VERIFY(find<QWidget>(m_page, "bubble-" + reply));
    QVERIFY(!shown(find<QLabel>(m_page, "chat-empty")));
    QVERIFY(find<QLabel>(m_page, "time-" + mine));
}

void ChatPageTest::failedSendShowsRetry()
{
    open();
    QTRY_VERIFY(m_page->store()->connected());
    json outage = json::object();
    outage["seconds"] = 2;
    // The outage lasts two seconds, longer than each of the limits set in open(), so the send
    // below runs into it and fails before the service is back.
    call(QStringLiteral("/api/test/outage"), outage);
    // The send is not awaited, because the test has to look at the row while the request is still
    // under way. The next check does not wait either: the message must be pending as soon as
    // send() hands back control.
    runDetached(m_page->store()->send(QStringLiteral("断网时发的"), std::nullopt));
    QCOMPARE(m_page->store()->pending().size(), std::size_t(1));
    const QString key
        = QString::fromStdString(m_page->store()->pending().front().at("client_message_id"));
    QTRY_COMPARE(labelText(m_page, "read-pending-" + key), QStringLiteral("发送中"));
    // While the message is still being sent there must be no retry button; it may appear only with
    // the failed state checked below.
    QVERIFY(!find<QToolButton>(m_page, "retry-" + key));
    QTRY_COMPARE(labelText(m_page, "read-pending-" + key), QStringLiteral("发送失败"));
    QTRY_VERIFY(find<QToolButton>(m_page, "retry-" + key));
    // The control client asks for the outage's state until it is over. Pressing retry earlier
    // could simply fail again and leave the message pending.
    QTRY_VERIFY_WITH_TIMEOUT(!call(QStringLiteral("/api/test/outage")).at("active").get<bool>(),
                             10000);
    // Pressed once the service is back, the same message goes out.
    QTest::mouseClick(find<QToolButton>(m_page, "retry-" + key), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(m_page->store()->pending().empty(), 10000);
    const QString id = QString::fromStdString(m_page->store()->messages().front().at("id"));
    QTRY_VERIFY(find<QLabel>(m_page, "read-" + id));
}

void ChatPageTest::statusRowsFollowTheStore()
{
    json quota = json::object();
    quota["limit"] = nullptr;
    quota["requires_binding"] = true;
    // Set before open(), so the page meets the quota that asks for a binding on its first load
    // rather than as a later change.
    call(QStringLiteral("/api/test/quota"), quota);
    open();
    QTRY_VERIFY(shown(find<QWidget>(m_page, "campus-binding")));
    QTRY_VERIFY(m_page->store()->connected());
    json error = json::object();
    error["message"] = "服务维护中";
    call(QStringLiteral("/api/test/service-error"), error);
    QTRY_VERIFY(shown(find<QWidget>(m_page, "error-banner")));
    QCOMPARE(find<QLabel>(m_page, "error-banner-text")->text(), QStringLiteral("服务维护中"));
    QTest::mouseClick(find<QPushButton>(m_page, "error-banner-dismiss"), Qt::LeftButton);
    QTRY_VERIFY(!shown(find<QWidget>(m_page, "error-banner")));

    // A quota without "requires_binding" hides the card on the next lookup.
    quota.erase("requires_binding");
    call(QStringLiteral("/api/test/quota"), quota);
    // Awaiting the lookup itself means that the card's state can be checked at once, with no
    // polling.
    await(m_page->loadMessageQuota());
    QVERIFY(!shown(find<QWidget>(m_page, "campus-binding")));

    // A later change of the store keeps what the lookup said, not the older live quota.
    const std::size_t before = m_page->store()->messages().size();
    // The new message makes the store report a change. If the page then went back to the quota it
    // had received live, the binding card would show again.
    seed(1);
    QTRY_COMPARE(m_page->store()->messages().size(), before + 1);
    QVERIFY(!shown(find<QWidget>(m_page, "campus-binding")));
}

void ChatPageTest::returningFromSettingsReloadsTheQuota()
{
    open();
    QTRY_VERIFY(m_page->store()->connected());
    // The campus check starts once the launch overlay has gone.
    QTRY_VERIFY(m_page->campusConnections());
    QVERIFY(!shown(find<QWidget>(m_page, "campus-binding")));
    QTest::mouseClick(find<QToolButton>(m_page, "settings-button"), Qt::LeftButton);
    QTRY_VERIFY(shown(find<QWidget>(m_window.get(), "settings-page")));

    // The live connection is cut and stays down, so only a lookup can tell of the new quota.
    m_timers->frozen.insert(ChatTimer::Reconnect);
    call(QStringLiteral("/api/test/drop-sockets"), json::object());
    QTRY_VERIFY(!m_page->store()->connected());
    json quota = json::object();
    quota["limit"] = nullptr;
    quota["requires_binding"] = true;
    call(QStringLiteral("/api/test/quota"), quota);
    // Gives a stray update time to arrive. The card must still be hidden here, which ties its
    // appearance after Escape to the return from settings.
    QTest::qWait(50);
    QVERIFY(!shown(find<QWidget>(m_page, "campus-binding")));
    QTest::keyClick(find<QWidget>(m_window.get(), "settings-page"), Qt::Key_Escape);
    QTRY_VERIFY(shown(find<QWidget>(m_page, "campus-binding")));
}

void ChatPageTest::newMessagesKeepTheReadingPosition()
{
    seed(40);
    open();
    QTRY_COMPARE(m_page->store()->messages().size(), std::size_t(40));
    QTRY_VERIFY(m_page->store()->connected());
    // Waits for a list long enough that the offsets 30 and 200 used below both lie well inside the
    // scroll range.
    QTRY_VERIFY(m_page->list()->verticalScrollBar()->maximum() > 1000);
    // No older history: the hidden "load older" row keeps no band above the first message.
    QVERIFY(!m_page->store()->hasMore());
    const QString first = QString::fromStdString(m_page->store()->messages().front().at("id"));
    // If the hidden button still took up space, the first row would start at least one button
    // height down.
    QVERIFY(*m_page->column()->rowTop(first)
            < find<QPushButton>(m_page, "load-older")->sizeHint().height());

    // Within 64 px of the bottom the list follows new messages.
    scrollToOffset(30);
    seed(1);
    QTRY_COMPARE(m_page->store()->messages().size(), std::size_t(41));
    QTRY_COMPARE(m_page->offset(), 0.0);
    QVERIFY(!m_page->newMessageFlag());

    // Further up the same messages stay in view and the flag is set.
    scrollToOffset(200);
    const QString watched = QString::fromStdString(m_page->store()->messages()[30].at("id"));
    // The difference between the row's top and the scroll value is the row's place in the
    // viewport. If content above the row changes height, both numbers may move, yet the difference
    // has to stay the same for the reader.
    const int before
        = m_page->column()->rowTop(watched).value() - m_page->list()->verticalScrollBar()->value();
    seed(1);
    QTRY_COMPARE(m_page->store()->messages().size(), std::size_t(42));
    // The view stays put while the content grows below it, so the distance to the bottom must
    // exceed the 200 pixels it started from. The short wait afterwards lets late layout passes run
    // before the place is compared exactly.
    QTRY_VERIFY(m_page->offset() > 200.0);
    QTest::qWait(50);
    QCOMPARE(m_page->column()->rowTop(watched).value()
                 - m_page->list()->verticalScrollBar()->value(),
             before);
    QVERIFY(m_page->newMessageFlag());

    // Back at the bottom the flag clears.
    scrollToOffset(0);
    QTRY_VERIFY(!m_page->newMessageFlag());
    QVERIFY(!m_page->returnButtonVisible());
}

void ChatPageTest::returnButtonNeedsFifteenBelow()
{
    seed(15);
    open();
    QTRY_COMPARE(m_page->store()->messages().size(), std::size_t(15));
    QTRY_VERIFY(m_page->list()->verticalScrollBar()->maximum() > 0);
    // Scrolls to the very top. With 15 messages at most 14 lie below the first one, one short of
    // the fifteen that the button needs.
    scrollToOffset(m_page->list()->verticalScrollBar()->maximum());
    QTest::qWait(50);
    QVERIFY(!m_page->returnButtonVisible());

    scrollToOffset(0);
    seed(35);
    QTRY_COMPARE(m_page->store()->messages().size(), std::size_t(50));
    // The list follows the arrivals to the bottom first.
    QTRY_COMPARE(m_page->offset(), 0.0);
    // Lets layout work that is already queued finish, so that the maximum read on the next line is
    // the one for all 50 rows.
    QCoreApplication::processEvents();
    scrollToOffset(m_page->list()->verticalScrollBar()->maximum());
    QTRY_VERIFY(m_page->returnButtonVisible());
    auto *button = find<QToolButton>(m_page, "return-to-bottom");
    QVERIFY(shown(button));
    // Arrivals while away put the badge on the button.
    QVERIFY(!shown(find<QWidget>(m_page, "return-to-bottom-badge")));
    // The earlier 35 messages were followed to the bottom and left no badge. This one arrives
    // while the list is at the top, so it must set it.
    seed(1);
    QTRY_VERIFY(shown(find<QWidget>(m_page, "return-to-bottom-badge")));
    QCOMPARE(button->toolTip(), QStringLiteral("有新消息，回到底部"));
    // A screen reader hears what the tooltip says.
    QCOMPARE(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name),
             QStringLiteral("有新消息，回到底部"));

    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_COMPARE(m_page->offset(), 0.0);
    QTRY_VERIFY(!m_page->returnButtonVisible());
    QVERIFY(!m_page->newMessageFlag());
}

void ChatPageTest::quoteJumpLoadsOlderHistory()
{
    seed(1, "user");
    // The id of the oldest message is fetched while it is the only one. After the 130 that follow
    // it no longer fits the first page, which is what forces the jump to load older history.
    const json first = call(QStringLiteral("/api/chat/messages")).at("messages").at(0);
    seed(130);
    json reply = json::object();
    reply["client_message_id"] = "0123456789abcdef";
    reply["channel"] = "official";
    reply["text"] = "还记得第一句吗";
    reply["reply_to_message_id"] = first.at("id");
    reply["asset_id"] = nullptr;
    const json quoting = call(QStringLiteral("/api/chat/messages"), reply);
    const QString target = QString::fromStdString(first.at("id"));
    const QString id = QString::fromStdString(quoting.at("id"));

    open();
    QTRY_VERIFY(find<QWidget>(m_page, "quote-" + id));
    QVERIFY(m_page->store()->hasMore());
    // A double click (two clicks of the quote) is one jump, however long older pages take.
    m_page->showQuote(target);
    // The second call comes while the first is still loading. It must neither start over nor
    // report a failure, so no notice may appear.
    m_page->showQuote(target);
    QTRY_COMPARE(m_page->highlightedId(), std::optional<QString>(target));
    QVERIFY(!find<QLabel>(m_window.get(), "notice-text"));
    // Jumping again to a message that is already loaded has to end normally, with the same
    // highlight and with the page no longer marked as locating.
    await(m_page->jumpToQuote(target));
    QCOMPARE(m_page->highlightedId(), std::optional<QString>(target));
    QVERIFY(!m_page->locatingQuote());
    QWidget *row = find<QWidget>(m_page, "message-row-" + target);
    QVERIFY(row);
    // The quoted row sits in the viewport.
    const QRect visible = m_page->list()->viewport()->rect();
    const QPoint top = row->mapTo(m_page->list()->viewport(), QPoint(0, 0));
    // Checks the row's top left corner only, because a row may be taller than what is left of the
    // viewport.
    QVERIFY(visible.contains(top));
    // The strength rises and falls again. By the points in highlightCurve_data() it is above one
    // half between 0.12 and 0.70 of the run, which the polling has to hit.
    QTRY_VERIFY(m_page->highlightStrength() > 0.5);
}

void ChatPageTest::quoteToMissingMessageEndsAtOnce()
{
    seed(3);
    open();
    QTRY_COMPARE(m_page->store()->messages().size(), std::size_t(3));
    // With no older page to load, the jump can decide at once that the message is not there.
    QVERIFY(!m_page->store()->hasMore());
    // A newer jump supersedes one still running: only the newest reports.
    runDetached(m_page->jumpToQuote(QStringLiteral("missing-1")));
    await(m_page->jumpToQuote(QStringLiteral("missing-2")));
    // The notice is looked up from the window, since it need not be a child of the page.
    QTRY_COMPARE(labelText(m_window.get(), "notice-text"),
                 QStringLiteral("原消息暂时无法定位，请重试。"));
    QVERIFY(!m_page->highlightedId());
    QVERIFY(!m_page->locatingQuote());
}

void ChatPageTest::accountThemeOnlyWithoutDeviceChoice()
{
    json settings = json::object();
    settings["version"] = 0;
    settings["settings"] = json::object();
    settings["settings"]["dark"] = true;
    call(QStringLiteral("/api/account/settings"), settings);

    // Nothing chosen on this device yet; every change of the process-wide theme is recorded.
    AppThemeStore::instance().setPreferences(m_platform.preferences);
    await(restoreAppTheme());
    QVERIFY(!appThemeChosen());
    QList<bool> applied;
    auto record = [&applied] {
        applied << (appTheme() == ThemeMode::Dark);
    };
    // The connection is kept so that the second half can cut it, reset the theme unrecorded and
    // then connect the same recorder again.
    QMetaObject::Connection recording
        = connect(&AppThemeStore::instance(), &AppThemeStore::changed, record);
    open();
    QTRY_COMPARE(applied, QList<bool> {true});

    // A choice made on this device while the lookup runs wins over the account's.
    disconnect(recording);
    // Takes away the stored choice so that the account's setting could apply again. The reload
    // must also bring back the light theme: otherwise setAppDark(false) below would itself count
    // as a change and land in `applied`.
    m_platform.preferences->remove(QStringLiteral("zhixiu.dark"));
    await(restoreAppTheme());
    QVERIFY(!appThemeChosen());
    applied.clear();
    recording = connect(&AppThemeStore::instance(), &AppThemeStore::changed, record);
    // The lookup is created before the choice and awaited after it, so the account's answer, dark,
    // meets a device that has just chosen light. The empty list shows that the answer was dropped
    // without even a brief switch.
    auto lookup = m_page->loadAccountTheme();
    setAppDark(false);
    await(std::move(lookup));
    QVERIFY(applied.isEmpty());
    QCOMPARE(appTheme(), ThemeMode::Light);
    disconnect(recording);
}

void ChatPageTest::themeSwitchRecoloursTheScreen()
{
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    ui::applyTheme(*app, ui::Theme::fromSeed(ui::kDefaultSeedColor, ui::Brightness::Light));
    open();
    QTRY_VERIFY(m_page->store()->loaded());
    // A companion's reply on screen: its blocks are made anew in the new colours while the
    // application walks its widgets.
    runDetached(m_page->store()->send(QStringLiteral("看 https://example.org/a"), std::nullopt));
    QTRY_COMPARE(m_page->store()->messages().size(), std::size_t(2));
    const QString reply = QString::fromStdString(m_page->store()->messages().back().at("id"));
    QTRY_VERIFY(find<QWidget>(m_page, "text-" + reply));
    auto *disclaimer = find<QLabel>(m_page, "disclaimer");
    // Read while the light theme is on and compared further down with the dark theme's colour.
    // Without that check, two themes with equal colours would let the test pass with nothing
    // recoloured.
    const QColor light = disclaimer->palette().color(QPalette::WindowText);
    ui::applyTheme(*app, ui::Theme::fromSeed(ui::kDefaultSeedColor, ui::Brightness::Dark));
    QTRY_COMPARE(disclaimer->palette().color(QPalette::WindowText),
                 ui::currentTheme().colors.onSurfaceVariant);
    QVERIFY(light != ui::currentTheme().colors.onSurfaceVariant);
    // The theme belongs to the application, not to this window, so the light one is put back for
    // the tests that run afterwards.
    ui::applyTheme(*app, ui::Theme::fromSeed(ui::kDefaultSeedColor, ui::Brightness::Light));
}

void ChatPageTest::longHistoryBuildsOnlyVisibleRows()
{
    open();
    QTRY_VERIFY(m_page->store()->loaded());
    const QString longLine(20000, QLatin1Char('x'));
    // The events go straight into the store, which avoids 10000 round trips. Odd numbers are the
    // user's and even ones the companion's; the last message is one unbroken line of 20000
    // characters, so the newest row is also an awkward one to lay out.
    for (int seq = 1; seq <= 10000; ++seq) {
        json message = json::object();
        message["id"] = "m" + std::to_string(seq);
        message["seq"] = seq;
        message["author"] = seq % 2 ? "user" : "zhixiu";
        message["kind"] = "text";
        message["text"]
            = seq == 10000 ? longLine.toStdString() : "第 " + std::to_string(seq) + " 条";
        message["created_at"] = "2026-12-14T08:00:00Z";
        json event = json::object();
        event["type"] = "message.created";
        event["seq"] = seq;
        event["message"] = message;
        m_page->store()->receive(event);
    }
    QTRY_COMPARE(m_page->column()->count(), 10000);
    QTRY_VERIFY(find<QWidget>(m_page, "bubble-m10000"));
    // Only the rows around the viewport exist as widgets; the rest have places.
    QVERIFY(m_page->column()->builtCount() < 100);
    QVERIFY(m_page->column()->rowTop(QStringLiteral("m1")).has_value());
    // The jump goes from the newest row to the very first, across thousands of rows that have a
    // place but no widget.
    await(m_page->jumpToQuote(QStringLiteral("m1")));
    QCOMPARE(m_page->highlightedId(), std::optional<QString>(QStringLiteral("m1")));
    QVERIFY(m_page->column()->builtCount() < 200);
}

void ChatPageTest::rowsFollowTheStore_data()
{
    QTest::addColumn<QString>("steps");
    // "c<seq>@<minutes>" and "u<seq>@<minutes>": a companion's or the user's message comes in;
    // "r<seq>": the companion read it; "s": the user sends one through the service.
    QTest::newRow("appended") << "c1@0 u2@10 c3@11";
    // Ends in the order 10, 20, 30, 50. Message 30 first follows 10 with a gap of 28 minutes; when
    // 20 slips in between them the gap becomes one minute, so the label of 30 has to be worked out
    // again although 30 itself did not change.
    QTest::newRow("caught up into the middle") << "c10@0 c50@30 c30@28 c20@27";
    // Message 50 is the first row until 10 is put in front of it, so it loses the label treatment
    // of a first row. The order at the end is 10, 11, 50, 51.
    QTest::newRow("older messages at the front") << "c50@100 c51@101 c10@0 c11@1";
    // The receipt changes a record in place: the count and the ids stay the same, and only the
    // comparison of whole records can tell whether the card followed.
    QTest::newRow("read receipt") << "u10@0 c11@1 r10";
    QTest::newRow("sent, confirmed and answered") << "c10@0 s s";
}

void ChatPageTest::rowsFollowTheStore()
{
    QFETCH(QString, steps);
    open();
    QTRY_VERIFY(m_page->store()->loaded());
    QTRY_VERIFY(m_page->store()->connected());
    ChatStore *store = m_page->store();
    // The rows follow each change where it happens, not by starting over.
    QSignalSpy resets(store, &ChatStore::historyReset);
    // Events have a sequence of their own, kept apart from the message numbers in the steps, which
    // end at 51. It goes up by one for each event, so messages may come in out of order while the
    // events do not.
    qint64 eventSeq = 1000;
    for (const QString &step : steps.split(QLatin1Char(' '))) {
        // Cuts off the letter and splits the rest: "c30@28" gives message 30 at minute 28. A bare
        // "s" leaves an empty part, which reads as 0 and is not used.
        const QStringList parts = step.mid(1).split(QLatin1Char('@'));
        const qint64 seq = parts[0].toLongLong();
        if (step.startsWith(QLatin1Char('s'))) {
            // The count is taken before the send because the companion's answer may come in
            // quickly. Each "s" adds two messages, the user's and the answer.
            const std::size_t before = store->messages().size();
            runDetached(store->send(QStringLiteral("你好"), std::nullopt));
            // Confirmed by the service, and the companion's answer in.
            QTRY_VERIFY(store->pending().empty() && store->messages().size() >= before + 2);
        } else if (step.startsWith(QLatin1Char('r'))) {
            json read = json::object();
            read["type"] = "message.read";
            read["message_id"] = QStringLiteral("m%1").arg(seq).toStdString();
            read["agent_read_at"] = "2026-12-14T09:00:00Z";
            read["seq"] = ++eventSeq;
            store->receive(read);
        } else {
            const char *author = step.startsWith(QLatin1Char('u')) ? "user" : "zhixiu";
            store->receive(created(timedMessage(seq, author, parts[1].toInt()), ++eventSeq));
        }
        // The comparison runs after each step, so a failure points at the change that caused it
        // and not just at a wrong end state.
        QTRY_VERIFY2(rowsAgainstStore(m_page).isEmpty(), qPrintable(rowsAgainstStore(m_page)));
    }
    QCOMPARE(resets.count(), 0);
}

void ChatPageTest::labelsMoveOnAtTheDayChange()
{
    // This is local time, as the day change that matters is the reader's. It is set before open()
    // so that the screen never sees the real date.
    const QDateTime evening(QDate(2026, 12, 14), QTime(23, 59));
    m_timers->at = evening;
    open();
    QTRY_VERIFY(m_page->store()->loaded());
    json record = message(QStringLiteral("m1"), 1);
    // Ten o'clock local time is converted to UTC for the record, so the label reads 10:00 in
    // whatever time zone the test runs.
    record["created_at"] = QDateTime(QDate(2026, 12, 14), QTime(10, 0))
                               .toUTC()
                               .toString(Qt::ISODateWithMs)
                               .toStdString();
    m_page->store()->receive(created(record, 1));
    QTRY_COMPARE(labelText(m_page, "time-m1"), QStringLiteral("10:00"));
    // Nothing changes in the store across midnight; the label moves on by itself.
    m_timers->at = evening.addSecs(120);
    QTRY_COMPARE(labelText(m_page, "time-m1"), QStringLiteral("昨天 10:00"));
}

void ChatPageTest::searchFromTheKeyboardReachesOlderPages()
{
    // The companion's answer quotes it; both end up behind a page of newer messages.
    const QString mine = exchange(QStringLiteral("图书馆在ＡＢＣ楼")).first;
    seed(60);
    open();
    QTRY_VERIFY(m_page->store()->loaded());
    QVERIFY(m_page->store()->hasMore());
    QTest::keyClick(m_page->composer(), Qt::Key_F, Qt::ControlModifier);
    SearchBar *bar = m_page->searchBar();
    QVERIFY(shown(bar));
    QCOMPARE(QApplication::focusWidget(), bar->field());
    QTest::keyClicks(bar->field(), QStringLiteral("abc"));
    // Chinese comes in as an input method commits it.
    bar->field()->insert(QStringLiteral("楼"));
    // The 60 newer messages fill the loaded page and do not match. The search reports nothing
    // found and offers the older history instead of loading it unasked.
    QTRY_COMPARE(bar->status()->text(), QStringLiteral("没有找到"));
    auto *older = find<QPushButton>(bar, "search-older-history");
    QVERIFY(shown(older));
    QCOMPARE(older->accessibleName(), QStringLiteral("搜索更早的消息"));

    // Tab from the field reaches the button; Space presses it.
    while (QApplication::focusWidget() != older
           && QApplication::focusWidget() != m_page->composer())
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), older);
    QTest::keyClick(older, Qt::Key_Space);
    // The two matches are the user's message and the answer that quotes it. The first place goes
    // to the newer one, so `currentId` is the reply.
    QTRY_COMPARE(bar->status()->text(), QStringLiteral("第 1 条，共 2 条"));
    QTRY_VERIFY(!m_page->search()->busy());
    QVERIFY(!m_page->store()->hasMore());
    const QString reply = *m_page->search()->currentId();
    QVERIFY(reply != mine);
    // The match is scrolled into view and marked in its card.
    QTRY_VERIFY(m_page->column()->row(reply));
    QTRY_COMPARE(m_page->highlightedId(), std::optional<QString>(reply));
    QWidget *row = m_page->column()->row(reply);
    const QRect inView(row->mapTo(m_page->list()->viewport(), QPoint(0, 0)), row->size());
    // Overlap with the viewport is enough here, as the row may be taller than the space available.
    QVERIFY(m_page->list()->viewport()->rect().intersects(inView));
    // The companion's text is held by a SelectableText and the user's by a PlainText, hence the
    // two ways of reaching the mark in this test. marked() gives back the search in its folded
    // form, "abc楼", not the full-width text of the message.
    auto *markdown = row->findChild<SelectableText *>();
    QVERIFY(markdown);
    QCOMPARE(markdown->marked(), QStringLiteral("abc楼"));

    QTest::keyClick(bar->field(), Qt::Key_Return);
    QCOMPARE(bar->status()->text(), QStringLiteral("第 2 条，共 2 条"));
    QCOMPARE(m_page->search()->currentId(), std::optional<QString>(mine));
    QTRY_VERIFY(m_page->column()->row(mine));
    QCOMPARE(m_page->column()
                 ->row(mine)
                 ->findChild<PlainText *>(QStringLiteral("text-") + mine)
                 ->marked(),
             QStringLiteral("abc楼"));
    // Stepping on must clear the mark in the previous match's card, so that one message at a time
    // is marked as current.
    QCOMPARE(markdown->marked(), QString());

    QTest::keyClick(bar->field(), Qt::Key_Escape);
    QVERIFY(!shown(bar));
    QVERIFY(m_page->composer()->isAncestorOf(QApplication::focusWidget()));
    QCOMPARE(m_page->search()->status(), QString());
    QCOMPARE(m_page->column()
                 ->row(mine)
                 ->findChild<PlainText *>(QStringLiteral("text-") + mine)
                 ->marked(),
             QString());
}

void ChatPageTest::searchStepsWithEnterAndArrows()
{
    seed(30);
    open();
    QTRY_VERIFY(m_page->store()->loaded());
    auto *button = find<QToolButton>(m_page, "search-button");
    QCOMPARE(button->accessibleName(), QStringLiteral("搜索消息"));
    button->click();
    SearchBar *bar = m_page->searchBar();
    QCOMPARE(bar->field()->accessibleName(), QStringLiteral("搜索消息"));
    bar->field()->insert(QStringLiteral("测试消息"));
    // Enter before the typing pause searches at once and shows the newest match.
    QTest::keyClick(bar->field(), Qt::Key_Enter);
    QCOMPARE(bar->status()->text(), QStringLiteral("第 1 条，共 30 条"));
    const struct
    {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int place;
    } steps[] = {
        {Qt::Key_Return, Qt::NoModifier, 2},    {Qt::Key_Down, Qt::NoModifier, 3},
        {Qt::Key_Return, Qt::ShiftModifier, 2}, {Qt::Key_Up, Qt::NoModifier, 1},
        {Qt::Key_Up, Qt::NoModifier, 1},
    };
    for (const auto &step : steps) {
        QTest::keyClick(bar->field(), step.key, step.modifiers);
        QCOMPARE(bar->status()->text(), QStringLiteral("第 %1 条，共 30 条").arg(step.place));
    }
    const auto &messages = m_page->store()->messages();
    // Places are counted from the newest match, so place 1 must be the last message in the store.
    QCOMPARE(m_page->search()->currentId(),
             std::optional<QString>(QString::fromStdString(messages.back().at("id"))));
    // The whole history is loaded here, so there is nothing older to search and the button stays
    // hidden.
    QVERIFY(!find<QPushButton>(bar, "search-older-history")->isVisibleTo(bar));
}

std::pair<QString, QString> ChatPageTest::exchange(const QString &text, const QString &replyTo)
{
    // The count comes from one page of history, so this helper works only while the conversation
    // still fits a page with room for two more. The callers use it on a history of none or two
    // messages.
    const std::size_t before = call(QStringLiteral("/api/chat/messages")).at("messages").size();
    json body = json::object();
    // Builds a 16-digit hexadecimal key from the count: an empty history gives 0000000000000001,
    // one with two messages ends in 3. The count grows with each exchange, so no key is used twice
    // in a test.
    body["client_message_id"]
        = QStringLiteral("%1").arg(before + 1, 16, 16, QLatin1Char('0')).toStdString();
    body["channel"] = "official";
    body["text"] = text.toStdString();
    body["reply_to_message_id"] = replyTo.isEmpty() ? json() : json(replyTo.toStdString());
    body["asset_id"] = nullptr;
    const QString mine
        = QString::fromStdString(call(QStringLiteral("/api/chat/messages"), body).at("id"));
    json page;
    // Waits until both the message and its answer are listed. If that does not happen in time, the
    // second id comes back empty and the caller's next lookup fails.
    const bool answered = QTest::qWaitFor([&] {
        page = call(QStringLiteral("/api/chat/messages")).at("messages");
        return page.size() == before + 2;
    });
    return {mine, answered ? QString::fromStdString(page.back().at("id")) : QString()};
}

void ChatPageTest::chosenMessagesExportAsMarkdown()
{
    const auto [first, firstAnswer] = exchange(QStringLiteral("明天交**报告**"));
    // The first text has Markdown signs, while this one has a blank line and quotes an answer, so
    // the export below has to deal with escaping, paragraphs and quotes together.
    const auto [second, secondAnswer] = exchange(QStringLiteral("好的\n\n谢谢"), firstAnswer);
    const json history = call(QStringLiteral("/api/chat/messages")).at("messages");
    open();
    QTRY_VERIFY(m_page->column()->row(secondAnswer));

    // The message menu from the keyboard: "选择" is its last entry.
    auto *bubble = find<QWidget>(m_page, "bubble-" + first);
    bubble->setFocus();
    QTest::keyClick(bubble, Qt::Key_Menu);
    QTRY_VERIFY(qobject_cast<QMenu *>(QApplication::activePopupWidget()));
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    QCOMPARE(menu->actions().last()->text(), QStringLiteral("选择"));
    // Up in a menu that has just opened goes to its last entry, which is why the check above
    // insists that "选择" comes last.
    QTest::keyClick(menu, Qt::Key_Up);
    QTest::keyClick(menu, Qt::Key_Return);
    QTRY_VERIFY(m_page->choosing());
    QCOMPARE(find<QLabel>(m_page, "app-bar-title")->text(), QStringLiteral("已选择 1 条"));
    auto *check = find<QCheckBox>(m_page, "choose-" + first);
    QVERIFY(check && check->isChecked());
    QVERIFY(!find<QCheckBox>(m_page, "choose-" + second)->isChecked());
    QVERIFY(!shown(find<QToolButton>(m_page, "search-button")));

    // Shift+click chooses the range up to the clicked message; Space toggles the focused one.
    QTest::mouseClick(find<QCheckBox>(m_page, "choose-" + secondAnswer), Qt::LeftButton,
                      Qt::ShiftModifier);
    // The range runs from the first message to the second answer and includes the messages between
    // them: 1 + 3 = 4.
    QCOMPARE(m_page->chosen().size(), 4);
    QCOMPARE(find<QLabel>(m_page, "app-bar-title")->text(), QStringLiteral("已选择 4 条"));
    auto *answer = find<QWidget>(m_page, "bubble-" + firstAnswer);
    answer->setFocus();
    QTest::keyClick(answer, Qt::Key_Space);
    QCOMPARE(m_page->chosen().size(), 3);
    QVERIFY(!find<QCheckBox>(m_page, "choose-" + firstAnswer)->isChecked());
    QTest::keyClick(find<QWidget>(m_page, "bubble-" + firstAnswer), Qt::Key_Space);
    QCOMPARE(m_page->chosen().size(), 4);
    // Shift+Space does a range from the keyboard: off from the first answer up to the first
    // message, then on again from there.
    QTest::keyClick(find<QWidget>(m_page, "bubble-" + first), Qt::Key_Space, Qt::ShiftModifier);
    // Space last acted on the first answer, so the range starts there. The first message was
    // chosen, so the range is switched off, which leaves the later two. The same keys pressed back
    // at the first answer switch those two on again.
    QCOMPARE(m_page->chosen(), (QSet<QString> {second, secondAnswer}));
    QTest::keyClick(find<QWidget>(m_page, "bubble-" + firstAnswer), Qt::Key_Space,
                    Qt::ShiftModifier);
    QCOMPARE(m_page->chosen().size(), 4);

    // A save that fails leaves no file and says why.
    QTemporaryDir dir;
    // The folder "gone" does not exist, so the file cannot be created. The directory must still be
    // empty afterwards, which also rules out a folder made on the way.
    m_platform.filePicker->nextSave = dir.filePath(QStringLiteral("gone/a.md"));
    auto *exportButton = find<QPushButton>(m_page, "export-markdown");
    exportButton->click();
    QTRY_COMPARE(labelText(m_window.get(), "notice-text"),
                 QStringLiteral("导出失败：无法在这个位置创建文件"));
    // A failed export keeps the selection, so the user can try another place without choosing the
    // messages again.
    QVERIFY(m_page->choosing());
    QVERIFY(QDir(dir.path()).isEmpty());

    const QString path = dir.filePath(QStringLiteral("export.md"));
    m_platform.filePicker->nextSave = path;
    // Taken just before and just after the export, to bracket the time written in the file, which
    // the test cannot know exactly.
    const QDateTime before = QDateTime::currentDateTime();
    exportButton->click();
    QTRY_VERIFY(!m_page->choosing());
    const QDateTime after = QDateTime::currentDateTime();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString written = QString::fromUtf8(file.readAll());

    // The fixture with the times the service gave the messages, in local time.
    QFile fixture(QFINDTESTDATA("fixtures/export_devserver.md"));
    QVERIFY(fixture.open(QIODevice::ReadOnly));
    QString expected = QString::fromUtf8(fixture.readAll());
    const auto local = [&](int index) {
        return QDateTime::fromMSecsSinceEpoch(
            *parseMessageTime(QString::fromStdString(history.at(index).at("created_at"))));
    };
    // The suggested name carries the day of the last chosen message, index 3, in local time.
    QCOMPARE(m_platform.filePicker->suggestedName,
             QStringLiteral("芷岫对话-") + local(3).toString(QStringLiteral("yyyyMMdd"))
                 + QStringLiteral(".md"));
    expected.replace(QStringLiteral("{day}"), local(0).toString(QStringLiteral("yyyy-MM-dd")));
    for (int i = 0; i < 4; ++i)
        expected.replace(QStringLiteral("{time%1}").arg(i),
                         local(i).toString(QStringLiteral("HH:mm")));
    // The third line of the file holds the export time after a prefix of four characters, which
    // mid(4) cuts off.
    const QString exportedLine = written.section(QLatin1Char('\n'), 2, 2);
    const QDateTime exported
        = QDateTime::fromString(exportedLine.mid(4), QStringLiteral("yyyy-MM-dd HH:mm"));
    // The file gives the time to the minute. An export at 14:05:40 reads 14:05:00, which may lie
    // before `before`; adding 60 seconds makes up for the lost seconds, and the plain value must
    // not be later than `after`.
    QVERIFY2(exported.isValid() && exported.addSecs(60) > before && exported <= after,
             qPrintable(exportedLine));
    // Once its time has been checked, the line is copied into the fixture, so the comparison below
    // can cover the file as a whole.
    expected.replace(QStringLiteral("{exported}"), exportedLine.mid(4));
    QCOMPARE(written, expected);
    QCOMPARE(find<QLabel>(m_page, "app-bar-title")->text(), QStringLiteral("芷岫"));
    QVERIFY(!find<QCheckBox>(m_page, "choose-" + first));

    // Escape leaves choosing too, and the focus goes back to the input.
    // (The offscreen platform leaves no window active once the menu has closed.)
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    // Choosing is started directly this time, as the way through the menu is covered above. Escape
    // is sent to whatever has the focus, the way a user would press it.
    m_page->startChoosing(second);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    QVERIFY(!m_page->choosing());
    QVERIFY(m_page->composer()->isAncestorOf(QApplication::focusWidget()));
    QVERIFY(!find<QCheckBox>(m_page, "choose-" + second));
}

void ChatPageTest::pushState(const json &state)
{
    call(QStringLiteral("/api/test/state"), state);
    // Waits for just the parts that the pushed state contains. The profile parts are not waited
    // for here, so a state with neither "attention" nor "runtime" returns as soon as the service
    // has answered.
    if (state.contains("attention"))
        QTRY_VERIFY(m_page->store()->attention() == state.at("attention"));
    if (state.contains("runtime"))
        QTRY_VERIFY(m_page->store()->runtime() == state.at("runtime"));
}

AttentionDebugPanel *ChatPageTest::openDebugPanel()
{
    QTest::mouseClick(find<QToolButton>(m_page, "settings-button"), Qt::LeftButton);
    QWidget *settings = nullptr;
    // QTRY_VERIFY contains a plain `return;`, which does not compile in a function that returns a
    // pointer. The lambda gives it a void function to leave, so after a failure this function goes
    // on and has to check for null itself.
    [&] {
        // The page is looked up again on each try, because it may not exist until a moment after
        // the click.
        QTRY_VERIFY(shown(settings = find<QWidget>(m_window.get(), "settings-page")));
    }();
    if (!settings)
        return nullptr;
    // The about page holds it.
    static_cast<SettingsPage *>(settings)->selectPage(SettingsPage::kPageCount - 1);
    auto *row = find<QAbstractButton>(settings, "settings-attention-debug");
    [&] {
        QTRY_VERIFY(shown(row));
    }();
    QTest::mouseClick(row, Qt::LeftButton);
    [&] {
        QTRY_VERIFY(m_page->debugPanelVisible() && shown(m_page));
    }();
    // May be null when a step went wrong, so callers verify the result before using it.
    return m_page->debugPanelFrame()->panel();
}

namespace {

// The text of the panel's label `name`, or "<none>".
QString panelText(QWidget *panel, const QString &name)
{
    auto *label = panel->findChild<QLabel *>(name);
    return label && label->isVisibleTo(panel) ? label->text() : QStringLiteral("<none>");
}

void openSection(QWidget *panel, const QString &key)
{
    // Leaves a section that is already open as it is, so calling this twice does not close it. The
    // QVERIFY below leaves just this helper; the test itself goes on to its next check.
    auto *toggle = panel->findChild<QToolButton *>(QStringLiteral("section:") + key);
    QVERIFY(toggle);
    // A click by keyboard: the freshly built list may not have been laid out yet.
    if (!toggle->isChecked())
        toggle->click();
}

// Compares the panel's labels with the expected texts ("<none>" for a label not shown).
void expectTexts(QWidget *panel, const QList<std::pair<const char *, QString>> &expected)
{
    // A failed QCOMPARE returns from this helper alone and not from the test. Callers ask
    // QTest::currentTestFailed() afterwards when they want to stop.
    for (const auto &[name, text] : expected)
        QCOMPARE(panelText(panel, name), text);
}

// Topic cards from top to bottom.
QStringList cardOrder(QWidget *panel)
{
    // findChildren() follows the order of the object tree, which need not be the order on screen,
    // so the cards are sorted by their height position within the panel.
    QList<ui::FilledCard *> cards = panel->findChildren<ui::FilledCard *>();
    std::sort(cards.begin(), cards.end(), [panel](QWidget *a, QWidget *b) {
        return a->mapTo(panel, QPoint()).y() < b->mapTo(panel, QPoint()).y();
    });
    QStringList names;
    for (QWidget *card : cards)
        names.append(card->objectName());
    return names;
}

json richState()
{
    // Mixes good entries with ones to be skipped: a topic that is a plain string, one without an
    // id, a repeated "t1" and a fact that is a number. "brand-new" is a state with no translation,
    // and the empty summary of "t1" must not produce a label.
    return json::parse(R"({
      "runtime": {"rhythm_enabled": true, "rhythm_level": 0.756, "enabled": true,
                  "heartbeat_seconds": 30, "heartbeat_count": 4, "reviewing": true,
                  "error": "整理失败"},
      "attention": {"version": 100000, "last_observed_event_seq": 7, "foreground_topic_id": "t2",
        "topics": [
          {"id": "t1", "title": "考试", "state": "paused", "summary": "", "next_step": ""},
          {"id": "t2", "title": "社团", "state": "brand-new", "summary": "周五招新",
           "next_step": "问时间", "source_message_ids": ["m0"], "last_agent_message_id": "m9",
           "questions": [{"state": "answered", "text": "几点？", "asked_message_id": "m1",
                          "answer_message_ids": ["m2", "m3"]}]},
          "not a topic", {"title": "没有 ID"}, {"id": "t1", "title": "重复"}]},
      "user_profile": {"facts": [{"content": "喜欢猫", "source_message_ids": ["m5", "m6"]}, 5]},
      "profile_error": "画像暂不可用"
    })");
}

} // namespace

void ChatPageTest::debugPanelBeforeTheFirstSync()
{
    auto *client = new ChatClient(m_platform.random, m_server->origin());
    client->restoreSignIn(m_token);
    // The session is built without open() and no screen is attached, so the store has not
    // synchronised anything when the panel reads it.
    m_session = std::make_unique<Session>(m_platform.platform(), client, m_timers);
    bool closed = false;
    // The panel is declared after `closed` and so destroyed before it, and also before cleanup()
    // drops the session whose store it reads.
    AttentionDebugPanel panel(m_session->store(), [&closed] { closed = true; });
    QCOMPARE(panelText(&panel, "debug-connection"), QStringLiteral("连接已断开，显示最后同步状态"));
    QCOMPARE(panelText(&panel, "debug-waiting"), QStringLiteral("等待注意力状态同步…"));
    QCOMPARE(panelText(&panel, "debug-heartbeat"), QStringLiteral("<none>"));
    QTest::mouseClick(panel.findChild<QToolButton *>("attention-debug-close"), Qt::LeftButton);
    QVERIFY(closed);
}

void ChatPageTest::debugPanelShowsTheCompanionState()
{
    open();
    QTRY_VERIFY(m_page->store()->connected());
    AttentionDebugPanel *panel = openDebugPanel();
    QVERIFY(panel);
    QTRY_COMPARE(panelText(panel, "debug-connection"), QStringLiteral("实时同步"));
    pushState(richState());

    // 0.756 is shown rounded as 76%. Waiting for this label first means that the panel has taken
    // in the pushed state, so the checks that follow need no waiting.
    QTRY_COMPARE(panelText(panel, "debug-rhythm"), QStringLiteral("回复节奏：76% 慢速倾向"));
    // The foreground topic first; entries without an id or with a repeated one are skipped.
    QCOMPARE(cardOrder(panel), (QStringList {"topic:t2", "topic:t1"}));
    expectTexts(panel,
                {{"debug-heartbeat", "心跳间隔 30 秒 · 已检查 4 次"},
                 {"debug-review", "记忆与注意力整理中…"},
                 {"debug-runtime-error", "整理失败"},
                 {"debug-version", "版本 100000 · 已观察事件 7"},
                 {"debug-no-foreground", "<none>"},
                 {"topic:t2:title", "当前 · 社团"},
                 {"topic:t2:state", "brand-new"},
                 {"topic:t2:summary", "周五招新"},
                 {"topic:t2:next", "接下来：问时间"},
                 {"topic:t2:question:0", "已回答 · 几点？"},
                 {"topic:t1:title", "考试"},
                 {"topic:t1:state", "已暂停"},
                 {"topic:t1:summary", "<none>"}});
    // The comparisons above return from their helper alone, so this stops the test before it goes
    // on with a panel already known to be wrong.
    if (QTest::currentTestFailed())
        return;

    // Sections build their content when opened.
    QCOMPARE(panelText(panel, "topic:t2:sources"), QStringLiteral("<none>"));
    openSection(panel, "sources:t2");
    QCOMPARE(panelText(panel, "topic:t2:sources"),
             QStringLiteral("话题 ID：t2\n来源：m0\n最后回复：m9\n提问：m1\n回答：m2\n回答：m3"));
    openSection(panel, "raw-attention");
    // The raw view keeps the keys in the order of the state. Sorted keys would put
    // "foreground_topic_id" first.
    QVERIFY(panelText(panel, "debug-raw-attention")
                .startsWith(
                    QStringLiteral("{\n  \"version\": 100000,\n  \"last_observed_event_seq\"")));
    openSection(panel, "profile");
    QCOMPARE(panelText(panel, "debug-profile-error"), QStringLiteral("画像暂不可用"));
    // The second entry in "facts" is a number and is passed over, so one fact remains, with its
    // sources on a line each.
    QCOMPARE(panelText(panel, "debug-fact:0"), QStringLiteral("喜欢猫"));
    QCOMPARE(panelText(panel, "debug-fact:0-sources"), QStringLiteral("m5\nm6"));
    QCOMPARE(panelText(panel, "debug-no-facts"), QStringLiteral("<none>"));

    // Every text is the service's, shown as it is.
    for (QLabel *label : panel->findChildren<QLabel *>())
        QCOMPARE(label->textFormat(), Qt::PlainText);

    QTest::mouseClick(panel->findChild<QToolButton *>("attention-debug-close"), Qt::LeftButton);
    QTRY_VERIFY(!m_page->debugPanelVisible());
}

void ChatPageTest::debugPanelKeepsSectionsScrollAndSelection()
{
    open();
    // The low window, together with the two sections opened below, makes the list long enough to
    // scroll.
    m_window->resize(900, 400);
    QTRY_VERIFY(m_page->store()->connected());
    AttentionDebugPanel *panel = openDebugPanel();
    QVERIFY(panel);
    pushState(richState());
    QTRY_COMPARE(panelText(panel, "topic:t2:summary"), QStringLiteral("周五招新"));
    openSection(panel, "sources:t2");
    openSection(panel, "raw-attention");
    QScrollBar *bar = panel->findChild<QScrollArea *>("attention-debug-list")->verticalScrollBar();
    QTRY_VERIFY(bar->maximum() > 100);
    bar->setValue(80);
    panel->findChild<QLabel *>("topic:t1:title")->setSelection(0, 1);

    // A new message alone changes nothing the panel shows: nothing is rebuilt.
    QPointer<QLabel> title = panel->findChild<QLabel *>("topic:t1:title");
    seed(1);
    QTRY_COMPARE(m_page->store()->messages().size(), std::size_t(1));
    QTest::qWait(50);
    QVERIFY(title);

    json next = richState();
    next["attention"]["version"] = 100001;
    // Index 1 in the list is topic "t2", the one whose summary is read below. The version is
    // raised along with it.
    next["attention"]["topics"][1]["summary"] = "改到周六";
    pushState(next);
    QTRY_COMPARE(panelText(panel, "topic:t2:summary"), QStringLiteral("改到周六"));
    QVERIFY(!title);
    // The sections that were open are filled from the new state, not merely left open with their
    // former text.
    QVERIFY(panelText(panel, "debug-raw-attention").contains(QStringLiteral("改到周六")));
    QVERIFY(panelText(panel, "topic:t2:sources").startsWith(QStringLiteral("话题 ID：t2")));
    QCOMPARE(panel->openSections(),
             (QSet<QString> {QStringLiteral("sources:t2"), QStringLiteral("raw-attention")}));
    // The label is a new object, so the selected first character and the scroll position below
    // must have been carried over by the panel.
    QCOMPARE(panel->findChild<QLabel *>("topic:t1:title")->selectedText(), QStringLiteral("考"));
    QCOMPARE(bar->value(), 80);
}

void ChatPageTest::debugPanelSkipsMalformedState()
{
    open();
    QTRY_VERIFY(m_page->store()->connected());
    AttentionDebugPanel *panel = openDebugPanel();
    QVERIFY(panel);
    // Nearly every field has a type the panel does not expect. The large event number is the
    // highest value of an unsigned 64-bit integer and must come out digit for digit, without
    // passing through a signed or floating-point number.
    json state = json::parse(R"({
      "runtime": {"rhythm_enabled": true, "rhythm_level": "high", "enabled": true,
                  "heartbeat_seconds": "x", "heartbeat_count": [2], "reviewing": 1,
                  "error": {"nested": true}},
      "attention": {"version": 100000, "last_observed_event_seq": 18446744073709551615,
        "foreground_topic_id": "gone",
        "topics": [{"id": "b", "title": 7, "state": null, "questions": "none",
                    "source_message_ids": [1, null, "m4"]},
                   {"id": "a", "title": "第二", "questions": [3, {"text": "问？"}]}]},
      "user_profile": {"facts": "many"},
      "profile_error": 42
    })");
    pushState(state);
    // A level that is not a number falls back to 50%.
    QTRY_COMPARE(panelText(panel, "debug-rhythm"), QStringLiteral("回复节奏：50% 慢速倾向"));
    // A foreground id naming no topic is no foreground topic: the cards keep their list order.
    QCOMPARE(cardOrder(panel), (QStringList {"topic:b", "topic:a"}));
    // Values that are not numbers are shown as they are, not as a zero.
    expectTexts(panel,
                {{"debug-heartbeat", "心跳间隔 x 秒 · 已检查 [2] 次"},
                 {"debug-review", "整理 agent 待命"},
                 {"debug-runtime-error", "<none>"},
                 {"debug-version", "版本 100000 · 已观察事件 18446744073709551615"},
                 {"debug-no-foreground", "当前没有进行中的话题"},
                 {"topic:b:title", "7"},
                 {"topic:a:question:0", " · 问？"}});
    if (QTest::currentTestFailed())
        return;
    openSection(panel, "sources:b");
    // The number 1 is listed as a source in text form, while the null beside it is left out.
    QCOMPARE(panelText(panel, "topic:b:sources"), QStringLiteral("话题 ID：b\n来源：1\n来源：m4"));
    openSection(panel, "profile");
    QCOMPARE(panelText(panel, "debug-no-facts"), QStringLiteral("暂无用户画像"));

    json empty = json::object();
    // Here "topics" is an object instead of a list, which counts as no topics at all.
    empty["attention"] = json::parse(R"({"version": 100001, "topics": {}})");
    pushState(empty);
    QTRY_COMPARE(panelText(panel, "debug-no-topics"), QStringLiteral("暂无关注话题"));
    QCOMPARE(cardOrder(panel), QStringList());
}

void ChatPageTest::debugPanelBesideFromSevenHundredSixty()
{
    open();
    QTRY_VERIFY(m_page->store()->connected());
    QVERIFY(openDebugPanel());
    DebugPanelFrame *frame = m_page->debugPanelFrame();
    // The difference between the window's width and the frame's is added to each size below, so
    // that the frame itself gets the exact width under test.
    const int chrome = m_window->width() - frame->width();
    // 760 and 759 lie on either side of the limit. Going on to 1000 and then 600 crosses it in
    // both directions, so the panel has to change its place on a live resize as well.
    for (const int width : {760, 759, 1000, 600}) {
        m_window->resize(width + chrome, 700);
        QTRY_COMPARE(frame->width(), width);
        AttentionDebugPanel *panel = frame->panel();
        if (width >= DebugPanelFrame::kBesideWidth) {
            // From the limit upwards the panel has a fixed width, touches the right edge and takes
            // the full height.
            QTRY_COMPARE(panel->geometry(),
                         QRect(width - DebugPanelFrame::kPanelWidth, 0,
                               DebugPanelFrame::kPanelWidth, frame->height()));
        } else {
            // Below the limit the panel spans the width at the bottom edge. The height is cut to a
            // whole pixel and the top is worked out from that result, so the panel ends exactly at
            // the frame's lower edge.
            const int height = int(frame->height() * DebugPanelFrame::kPanelHeightShare);
            QTRY_COMPARE(panel->geometry(), QRect(0, frame->height() - height, width, height));
        }
    }
}

// Supplies the QApplication that the widgets need and runs the private slots of the class. The
// include after it must stay, because a Q_OBJECT class declared in a .cpp file needs its generated
// code in the same file.
QTEST_MAIN(ChatPageTest)
#include "chat_page_test.moc"
