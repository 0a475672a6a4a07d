/*
 * Drives the chat composer through its real widgets and checks typing, staging, sending, dropping,
 * pasting and the outbox panel. Before each test row init builds a chain: a server process, a
 * signed-in store, a host that records notices, and a window holding the composer. TestHost stands
 * between composer and store, so a test changes the composer's surroundings by setting the host's
 * fields. Results are read from two sides: the state of composer and store in this process, and
 * the messages the service holds, fetched through a separate client. cleanup takes the chain down
 * from the window to the server, because later parts use earlier ones.
 */
#include "await.h"
#include "chat/composer.h"
#include "chat/composer_widgets.h"
#include "chat/file_drop.h"
#include "chat/outbox_panel.h"
#include "devserver_process.h"
#include "memory_platform.h"
#include "service/chat_client.h"
#include "service/chat_store.h"
#include "service/detached_task.h"
#include "ui/code_points.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <stdexcept>

using namespace zhixiu;
using namespace zhixiu::testing;
using json = nlohmann::ordered_json;

namespace {

// The tests compare notices by exact equality, so these strings must match the composer's wording
// to the last character.
const QString kUnreadable = QStringLiteral("文件暂时无法读取，请重新选择。");
const QString kBusy = QStringLiteral("正在发送，请稍后添加文件。");
const QString kNotLoaded = QStringLiteral("聊天服务尚未连接，内容保留在输入框中。");
const QString kTooLong = QStringLiteral("消息过长，请通过文档发送完整内容。");
const QString kUploadFailed = QStringLiteral("文件未上传成功，待发送附件已保留，点击发送重试。");

// What a screen reader says the widget is.
QString accessibleName(QWidget *widget)
{
    // Asking the accessibility interface also covers a name it derives from the widget's own text,
    // not just one set explicitly as accessibleName.
    return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name);
}

// The store's random source; a call can be made to fail like a broken platform source.
class FaultyRandom : public platform::SecureRandom
{
public:
    // Calls that still succeed before one fails; none: never fails.
    std::optional<int> failAfter;

    // With failAfter at 1, the first call lowers it to 0 and succeeds, the second throws, and
    // later calls succeed again.
    QByteArray bytes(int count) override
    {
        if (failAfter) {
            if (*failAfter == 0) {
                // Disarmed before the throw, so one setting gives exactly one failure and a retry
                // can go through.
                failAfter.reset();
                throw std::runtime_error("no random bytes");
            }
            --*failAfter;
        }
        return m_counting.bytes(count);
    }

private:
    CountingRandom m_counting;
};

// The composer's surroundings as plain public fields. A test may change them between two steps,
// and the composer sees the new value the next time it asks.
class TestHost : public ComposerHost
{
public:
    // Not owned. Whoever points this at another store must put the old one back before that store
    // is destroyed.
    ChatStore *chatStore = nullptr;
    platform::Platform devices;
    std::optional<json> reply;
    // Grows over the whole test in the order of arrival, so a later check also has to count the
    // notices that came earlier.
    QStringList notices;

    ChatStore *store() const override { return chatStore; }
    // Hands out a reference to the field, so the host has to outlive the composer that uses it.
    const platform::Platform &platform() const override { return devices; }
    std::optional<json> replyTarget() const override { return reply; }
    void clearReplyTarget() override { reply.reset(); }
    void notice(const QString &text) override { notices << text; }
};

// Gives an empty string for a null or any other non-string value. A comparison with an empty
// QString therefore also passes when the field is null, while a missing key already throws in the
// caller's at().
QString text(const json &value)
{
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
}

} // namespace

// The composer in a shown window against the real devserver and a signed-in store.
class ComposerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test finds these slots by name: initTestCase runs once, init and cleanup go around each
    // test function and each of its data rows.
    void initTestCase();
    void init();
    void cleanup();

    // A slot with the _data suffix fills the table for the test of the same name, which then runs
    // once per row.
    void displayNames_data();
    void displayNames();
    void enterKey_data();
    void enterKey();
    void textLimit_data();
    void textLimit();
    void refusesUntilStoreLoaded();
    void inputGrowsToFiveLines();
    void stagingChecksEachFile();
    void sendFailureKeepsUnsentFiles();
    void vanishedFileKeepsEarlierUploads();
    void fileGrownSinceStagingIsRefused();
    void dropStagesLocalFiles();
    void pastedImageIsStagedAsPng();
    void outboxPreview_data();
    void outboxPreview();
    void outboxByKeyboard();

private:
    QPlainTextEdit *input() const;
    QToolButton *button(const QString &name) const;
    QList<QToolButton *> removeButtons() const;
    QString makeFile(const QString &name, const QByteArray &bytes = "内容");
    QString makeSparseFile(const QString &name, qint64 size);
    json call(const QString &path, std::optional<json> body = std::nullopt);
    // The user's messages on the service, oldest first.
    std::vector<json> userMessages();

    std::unique_ptr<DevServerProcess> m_server;
    // A second client beside the store's own. Reading and posting through it shows what the
    // service holds without going through the store being tested.
    std::unique_ptr<ChatClient> m_control;
    QString m_token;
    MemoryPlatform m_platform;
    // Shared with the store, which lets a test arm a failure while the store is already using the
    // source.
    std::shared_ptr<FaultyRandom> m_storeRandom;
    std::unique_ptr<ChatStore> m_store;
    TestHost m_host;
    std::unique_ptr<QTemporaryDir> m_files;
    std::unique_ptr<QTemporaryDir> m_temp;
    // Declared after the host and the store, so even plain member destruction takes the window and
    // its composer down first.
    std::unique_ptr<QWidget> m_window;
    // Owned by m_window as a child widget. The pointer dangles once the window is reset, until the
    // next init sets it again.
    Composer *m_composer = nullptr;
};

void ComposerTest::initTestCase()
{
    // The theme belongs to the application object and not to a window, so setting it once serves
    // every test. The cast works because QTEST_MAIN creates a QApplication here.
    ui::applyTheme(*qobject_cast<QApplication *>(QCoreApplication::instance()),
                   ui::Theme::fromSeed(ui::kDefaultSeedColor, ui::Brightness::Light));
}

void ComposerTest::init()
{
    // Each row gets its own server process, so messages and quota left by one row cannot change
    // the counts in the next. The account given here must match the login below.
    m_server = std::make_unique<DevServerProcess>(
        QStringList {QStringLiteral("--test-control"), QStringLiteral("--user"),
                     QStringLiteral("alice:alice-pass-1"), QStringLiteral("--no-companion"),
                     QStringLiteral("--keepalive-ms"), QStringLiteral("0")});
    QVERIFY2(m_server->start(), qPrintable(m_server->errors()));
    // Replaced before the clients and the store take its random source, secure store and
    // preferences, so that everything built below works with the same fresh set.
    m_platform = MemoryPlatform();
    m_control = std::make_unique<ChatClient>(m_platform.random, m_server->origin());
    json login = json::object();
    login["username"] = "alice";
    login["password"] = "alice-pass-1";
    login["native"] = true;
    // This login goes out through m_control before it has a token. The token from the reply then
    // signs in both clients, so they act as the same user.
    m_token = text(call(QStringLiteral("/api/auth/login"), login).at("token"));
    m_control->restoreSignIn(m_token);

    // Created without a parent because the store needs it in its constructor.
    auto *client = new ChatClient(std::make_shared<CountingRandom>(), m_server->origin());
    client->restoreSignIn(m_token);
    m_storeRandom = std::make_shared<FaultyRandom>();
    m_store = std::make_unique<ChatStore>(client, m_platform.secureStore, m_platform.preferences,
                                          m_storeRandom);
    // From here the store owns the client and deletes it with its other children.
    client->setParent(m_store.get());
    // The composer refuses to send while the store is not loaded, so the tests need this finished
    // first.
    await(m_store->initialize());
    QVERIFY(m_store->loaded());

    m_files = std::make_unique<QTemporaryDir>();
    m_temp = std::make_unique<QTemporaryDir>();
    // Pasted pictures are written below this folder. Pointing it at a QTemporaryDir keeps them off
    // the real one and removes them with it.
    m_platform.tempDirectory->dir = m_temp->path();
    // A new host drops the notices and the reply target of the previous row.
    m_host = TestHost();
    m_host.chatStore = m_store.get();
    m_host.devices = m_platform.platform();

    m_window = std::make_unique<QWidget>();
    auto *layout = new QVBoxLayout(m_window.get());
    // The stretch takes the spare height above the composer, which leaves the input room to grow
    // inside the fixed window.
    layout->addStretch();
    m_composer = new Composer(&m_host, m_window.get());
    layout->addWidget(m_composer);
    m_window->resize(640, 400);
    m_window->show();
    // Checks on focus and visibility only mean something once the window is really on screen.
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

void ComposerTest::cleanup()
{
    // The composer goes first, since it reaches the store through the host. The store follows
    // while its server is still running, and the server process ends after both clients.
    m_window.reset();
    // The pointer is null when init returned before it could create the store.
    if (m_store)
        m_store->dispose();
    m_store.reset();
    m_control.reset();
    m_server.reset();
    drain();
}

QPlainTextEdit *ComposerTest::input() const
{
    // Found by object name, so renaming the widget in the composer breaks the tests that use this
    // helper.
    return m_composer->findChild<QPlainTextEdit *>(QStringLiteral("chat-input"));
}

QToolButton *ComposerTest::button(const QString &name) const
{
    return m_composer->findChild<QToolButton *>(name);
}

QList<QToolButton *> ComposerTest::removeButtons() const
{
    // Looked up anew on each call because staging and removing change the list. The tests treat a
    // position here as the position in stagedPaths.
    return m_composer->findChildren<QToolButton *>(QStringLiteral("staged-file-remove"));
}

QString ComposerTest::makeFile(const QString &name, const QByteArray &bytes)
{
    // Opening with WriteOnly truncates, so a second call with the same name replaces the content.
    // The file is flushed and closed when the object goes out of scope, before the caller uses the
    // returned path.
    QFile file(m_files->filePath(name));
    // QVERIFY cannot be used in a function that returns a value, so a failed setup ends the whole
    // run here.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write a test file");
    return file.fileName();
}

QString ComposerTest::makeSparseFile(const QString &name, qint64 size)
{
    QFile file(m_files->filePath(name));
    // resize sets the length without writing the bytes from here, which makes a file of more than
    // 20 MB cheap to produce.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        qFatal("cannot size a test file");
    return file.fileName();
}

json ComposerTest::call(const QString &path, std::optional<json> body)
{
    // Waits for the reply, so a test can use the result on its next line.
    return await(m_control->request(path, std::move(body)));
}

std::vector<json> ComposerTest::userMessages()
{
    std::vector<json> found;
    const json page = call(QStringLiteral("/api/chat/messages"));
    for (const json &message : page.at("messages")) {
        // A message without an author reads as an empty string here and is skipped instead of
        // throwing.
        if (message.value("author", std::string()) == "user")
            found.push_back(message);
    }
    return found;
}

void ComposerTest::displayNames_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    // A name starts after the last separator of either kind, whatever system the test runs on. The
    // dots inside it stay untouched, so neither ".v2.final" nor ".tar" is lost.
    QTest::newRow("windows path") << QStringLiteral("C:\\Users\\李\\报告.v2.final.pdf")
                                  << QStringLiteral("报告.v2.final.pdf");
    QTest::newRow("posix path") << QStringLiteral("/home/li/archive.tar.gz")
                                << QStringLiteral("archive.tar.gz");
    // Here the backslash comes after the last slash, so cutting at slashes alone would leave
    // "季度\笔记..md".
    QTest::newRow("both separators")
        << QStringLiteral("/tmp/季度\\笔记..md") << QStringLiteral("笔记..md");
    QTest::newRow("bare name") << QStringLiteral(".env") << QStringLiteral(".env");
}

void ComposerTest::displayNames()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QCOMPARE(fileDisplayName(path), name);
}

void ComposerTest::enterKey_data()
{
    // "left" is the text expected in the field after the key press, and "sent" tells whether a
    // message went out.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("composing");
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("left");

    const QString hello = QStringLiteral("晚安");
    QTest::newRow("Enter sends") << hello << false << int(Qt::Key_Return) << Qt::KeyboardModifiers()
                                 << true << QString();
    QTest::newRow("Shift+Enter breaks the line")
        << hello << false << int(Qt::Key_Return) << Qt::KeyboardModifiers(Qt::ShiftModifier)
        << false << hello + QStringLiteral("\n");
    // Qt reports the keypad key as Key_Enter with KeypadModifier, while the main key is
    // Key_Return. Only the main one without Shift sends.
    QTest::newRow("keypad Enter breaks the line")
        << hello << false << int(Qt::Key_Enter) << Qt::KeyboardModifiers(Qt::KeypadModifier)
        << false << hello + QStringLiteral("\n");
    // While an input method is composing, Enter must not send half-finished text. The key reaches
    // the field as an ordinary line break.
    QTest::newRow("Enter while composing")
        << hello << true << int(Qt::Key_Return) << Qt::KeyboardModifiers() << false
        << hello + QStringLiteral("\n");
    QTest::newRow("Enter on empty") << QString() << false << int(Qt::Key_Return)
                                    << Qt::KeyboardModifiers() << false << QString();
    // The blanks include a full-width space. Text of nothing but blanks is not sent, and it is
    // left as typed, without an added line break.
    QTest::newRow("Enter on blanks")
        << QStringLiteral(" \n\t　") << false << int(Qt::Key_Return) << Qt::KeyboardModifiers()
        << false << QStringLiteral(" \n\t　");
}

void ComposerTest::enterKey()
{
    QFETCH(QString, typed);
    QFETCH(bool, composing);
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(bool, sent);
    QFETCH(QString, left);

    m_composer->setText(typed);
    // Setting the text has already written the draft to the store, before any key is pressed.
    QCOMPARE(m_store->draft(), typed);
    if (composing) {
        // A preedit string is shown in the field but is not part of its text, so "wan" does not
        // appear in the expected result.
        QInputMethodEvent preedit(QStringLiteral("wan"), {});
        QCoreApplication::sendEvent(input(), &preedit);
    }
    QTest::keyClick(input(), Qt::Key(key), modifiers);

    // A send queues its pending record at once.
    QCOMPARE(m_store->pending().size(), std::size_t(sent ? 1 : 0));
    QCOMPARE(m_composer->text(), left);
    QCOMPARE(m_store->draft(), left);
    // Refusing to send an empty or blank message is silent.
    QCOMPARE(m_host.notices, QStringList());
    if (sent) {
        // The record leaves the queue some time after the key press, so this has to poll. Asking
        // the service earlier could find no message yet.
        QTRY_VERIFY(m_store->pending().empty());
        QCOMPARE(userMessages().size(), std::size_t(1));
        QCOMPARE(text(userMessages().front().at("text")), typed);
    }
}

void ComposerTest::textLimit_data()
{
    QTest::addColumn<QString>("unit");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("sent");
    // The limit counts code points, not UTF-16 units. 16000 emoji take 32000 units in a QString
    // and still pass, and one more is refused.
    QTest::newRow("16000 basic") << QStringLiteral("字") << 16000 << true;
    QTest::newRow("16001 basic") << QStringLiteral("字") << 16001 << false;
    QTest::newRow("16000 astral") << QStringLiteral("😀") << 16000 << true;
    QTest::newRow("16001 astral") << QStringLiteral("😀") << 16001 << false;
}

void ComposerTest::textLimit()
{
    QFETCH(QString, unit);
    QFETCH(int, count);
    QFETCH(bool, sent);
    const QString typed = unit.repeated(count);
    // Guards the table itself: a unit of more than one code point would make the row test a
    // different length.
    QCOMPARE(codePointCount(typed), qsizetype(count));

    m_composer->setText(typed);
    QTest::mouseClick(button(QStringLiteral("send-button")), Qt::LeftButton);
    if (sent) {
        // The field is empty right after the click, without waiting for the service.
        QCOMPARE(m_composer->text(), QString());
        QTRY_VERIFY(m_store->pending().empty());
        QCOMPARE(text(userMessages().at(0).at("text")), typed);
    } else {
        // A refused message stays in the field and nothing is queued, so the user can still
        // shorten or copy it.
        QCOMPARE(m_host.notices, QStringList {kTooLong});
        QCOMPARE(m_composer->text(), typed);
        QVERIFY(m_store->pending().empty());
    }
}

void ComposerTest::refusesUntilStoreLoaded()
{
    // This store is never initialized, so it is not loaded. The client becomes its child in the
    // same way as in init.
    auto *client = new ChatClient(m_platform.random, m_server->origin());
    ChatStore unloaded(client, m_platform.secureStore, m_platform.preferences, m_platform.random);
    client->setParent(&unloaded);
    m_host.chatStore = &unloaded;
    m_composer->setText(QStringLiteral("在吗"));
    await(m_composer->stageFiles({makeFile(QStringLiteral("a.txt"))}));
    await(m_composer->send());
    // The single notice comes from send. Staging a file raised none, so it works without a loaded
    // store.
    QCOMPARE(m_host.notices, QStringList {kNotLoaded});
    QCOMPARE(m_composer->text(), QStringLiteral("在吗"));
    QCOMPARE(m_composer->stagedPaths().size(), 1);
    QVERIFY(!m_composer->sending());
    // The composer outlives the local store, so the host must point back to the usual one before
    // this function ends.
    m_host.chatStore = m_store.get();
    unloaded.dispose();
}

void ComposerTest::inputGrowsToFiveLines()
{
    // Lines of Chinese text: up to five stay in view together, the field never scrolls.
    const auto lines = [](int count) {
        QStringList rows;
        for (int i = 1; i <= count; ++i)
            rows << QStringLiteral("第%1行，今天的作业在附件里").arg(i);
        return rows.join(u'\n');
    };
    const auto scrollRange = [](Composer &composer) {
        // Lets pending layout and resize events run, otherwise the scroll bar could still show the
        // state from before the new text.
        QCoreApplication::processEvents();
        return composer.findChild<QPlainTextEdit *>(QStringLiteral("chat-input"))
            ->verticalScrollBar()
            ->maximum();
    };

    // A draft put in before the field is first shown.
    Composer restored(&m_host);
    restored.setText(lines(2));
    restored.resize(640, 200);
    restored.show();
    QVERIFY(QTest::qWaitForWindowExposed(&restored));
    QCOMPARE(scrollRange(restored), 0);

    // Holds the height of the previous round, so every added line must make the field strictly
    // taller. After the loop it is the height of a full field, which the longer texts below must
    // keep.
    int previous = 0;
    for (int count = 1; count <= ChatInput::maxVisibleLines; ++count) {
        m_composer->setText(lines(count));
        QCOMPARE(scrollRange(*m_composer), 0);
        QVERIFY(input()->height() > previous);
        previous = input()->height();
    }
    m_composer->setText(lines(9));
    // QPlainTextEdit scrolls by lines, so the range is the number of lines out of view: with five
    // visible, nine lines leave 4.
    QCOMPARE(scrollRange(*m_composer), 9 - ChatInput::maxVisibleLines);
    QCOMPARE(input()->height(), previous);
    // One long line wraps and is capped the same way.
    m_composer->setText(QStringLiteral("长").repeated(20000));
    // This text has no line break, so the cap must follow wrapped lines on screen and not
    // paragraphs.
    QVERIFY(scrollRange(*m_composer) > 0);
    QCOMPARE(input()->height(), previous);
}

void ComposerTest::stagingChecksEachFile()
{
    // The limit is inclusive: a file of exactly maxFileBytes is staged, and one byte more is
    // refused.
    const QString exact = makeSparseFile(QStringLiteral("exact.bin"), Composer::maxFileBytes);
    const QString over = makeSparseFile(QStringLiteral("over.bin"), Composer::maxFileBytes + 1);
    const QString empty = makeFile(QStringLiteral("empty.txt"), QByteArray());
    const QString missing = m_files->filePath(QStringLiteral("missing.txt"));
    // One pick mixes good and bad files and names exact.bin twice. A bad file gets a notice of its
    // own and does not stop the ones after it.
    m_platform.filePicker->nextPick = {exact, over, empty, missing, exact};
    QTest::mouseClick(button(QStringLiteral("attach-button")), Qt::LeftButton);

    QTRY_COMPARE(m_composer->stagedPaths(), (QStringList {exact, empty, exact}));
    QCOMPARE(m_host.notices, (QStringList {QStringLiteral("over.bin 超过 20 MB。"), kUnreadable}));
    // The click on the attach button must not keep the focus, so the user can go on typing.
    QVERIFY(input()->hasFocus());

    // Both stagings of exact.bin are separate entries; removing one leaves the other.
    const QList<QToolButton *> removes = removeButtons();
    QCOMPARE(removes.size(), 3);
    QCOMPARE(removes.at(0)->toolTip(), QStringLiteral("移除 exact.bin"));
    QTest::mouseClick(removes.at(0), Qt::LeftButton);
    QCOMPARE(m_composer->stagedPaths(), (QStringList {empty, exact}));
    // The remaining buttons stand for empty.txt and exact.bin, so position 1 is the second
    // exact.bin.
    QTest::mouseClick(removeButtons().at(1), Qt::LeftButton);
    QCOMPARE(m_composer->stagedPaths(), QStringList {empty});

    // A 0-byte file goes up and out like any other.
    await(m_composer->send());
    // Still the two notices from staging, so the send itself raised none.
    QCOMPARE(m_host.notices.size(), 2);
    QVERIFY(m_composer->stagedPaths().isEmpty());
    const std::vector<json> sent = userMessages();
    QCOMPARE(sent.size(), std::size_t(1));
    QCOMPARE(text(sent.front().at("filename")), QStringLiteral("empty.txt"));
    QCOMPARE(sent.front().at("size").get<qint64>(), 0);
    QCOMPARE(text(sent.front().at("text")), QString());
}

void ComposerTest::sendFailureKeepsUnsentFiles()
{
    json quoted = json::object();
    quoted["client_message_id"] = "00000000000000aa";
    quoted["channel"] = "official";
    quoted["text"] = "引用我";
    quoted["reply_to_message_id"] = nullptr;
    quoted["asset_id"] = nullptr;
    // Posted past the store to get a real message to quote. It also counts in userMessages, which
    // is why the totals below are one higher than the files sent.
    const QString quotedId = text(call(QStringLiteral("/api/chat/messages"), quoted).at("id"));
    m_host.reply = json {{"id", quotedId.toStdString()}};

    const QString first = makeFile(QStringLiteral("a.txt"), "一");
    // The display name starts after the backslash, so the service is expected to get
    // "报告.v1.2.txt".
    const QString second = makeFile(QStringLiteral("季度\\报告.v1.2.txt"), "二");
    const QString third = makeFile(QStringLiteral("c.md"), "三");
    await(m_composer->stageFiles({first, second, third}));
    m_composer->setText(QStringLiteral("三个文件"));
    // The first file message is queued, the second cannot be.
    m_storeRandom->failAfter = 1;
    QTest::mouseClick(button(QStringLiteral("send-button")), Qt::LeftButton);

    // No event loop has run since the click, so the locked state must be set within the click
    // itself. Setting it later would leave a gap for a second send.
    QVERIFY(m_composer->sending());
    QVERIFY(!button(QStringLiteral("attach-button"))->isEnabled());
    QCOMPARE(button(QStringLiteral("attach-button"))->toolTip(), QStringLiteral("文件上传中"));
    QCOMPARE(accessibleName(button(QStringLiteral("attach-button"))), QStringLiteral("文件上传中"));
    QVERIFY(!input()->isEnabled());
    QVERIFY(!button(QStringLiteral("send-button"))->isEnabled());
    for (QToolButton *remove : removeButtons())
        QVERIFY(!remove->isEnabled());
    // Files added during a send are refused with a notice and not queued for later.
    await(m_composer->stageFiles({makeFile(QStringLiteral("late.txt"))}));
    QCOMPARE(m_host.notices, QStringList {kBusy});
    // A second send during the first does nothing. It adds no notice, as the full list further
    // down shows.
    await(m_composer->send());
    QCOMPARE(m_composer->stagedPaths().size(), 3);

    // Uploads to the server process can take longer than the default wait of QTRY_VERIFY, hence
    // the longer limit.
    QTRY_VERIFY_WITH_TIMEOUT(!m_composer->sending(), 20000);
    QCOMPARE(m_host.notices, (QStringList {kBusy, kUploadFailed}));
    // The file whose message was queued leaves the list, and the other two stay in order. Caption
    // and reply target went with the first, so both are cleared.
    QCOMPARE(m_composer->stagedPaths(), (QStringList {second, third}));
    QCOMPARE(m_composer->text(), QString());
    QVERIFY(!m_host.reply);
    QVERIFY(input()->isEnabled());
    QCOMPARE(button(QStringLiteral("attach-button"))->toolTip(), QStringLiteral("添加文件"));
    QCOMPARE(accessibleName(button(QStringLiteral("attach-button"))), QStringLiteral("添加文件"));
    // The quoted message and a.txt.
    QCOMPARE(userMessages().size(), std::size_t(2));

    // Uploaded already: the files on disk are no longer needed.
    QVERIFY(QFile::remove(second));
    QVERIFY(QFile::remove(third));
    // The first send cleared the reply target. It is set again so that the retried files quote the
    // same message, which the loop below expects of all three.
    m_host.reply = json {{"id", quotedId.toStdString()}};
    QTest::mouseClick(button(QStringLiteral("send-button")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(m_composer->stagedPaths().isEmpty() && !m_composer->sending(), 20000);
    QCOMPARE(m_host.notices.size(), 2);

    const std::vector<json> sent = userMessages();
    QCOMPARE(sent.size(), std::size_t(4));
    const QStringList names {QStringLiteral("a.txt"), QStringLiteral("报告.v1.2.txt"),
                             QStringLiteral("c.md")};
    // The caption goes out once, with the first file. The retry must not repeat it.
    const QStringList captions {QStringLiteral("三个文件"), QString(), QString()};
    for (int i = 0; i < 3; ++i) {
        // Position 0 is the quoted message, so file i is at i + 1.
        const json &message = sent.at(std::size_t(i) + 1);
        QCOMPARE(text(message.at("kind")), QStringLiteral("file"));
        QCOMPARE(text(message.at("filename")), names.at(i));
        QCOMPARE(text(message.at("text")), captions.at(i));
        QCOMPARE(text(message.at("reply_to_message_id")), quotedId);
    }
    QVERIFY(m_store->pending().empty());
}

void ComposerTest::vanishedFileKeepsEarlierUploads()
{
    const QString first = makeFile(QStringLiteral("a.txt"), "一");
    const QString second = makeFile(QStringLiteral("b.txt"), "二");
    const QString third = makeFile(QStringLiteral("c.txt"), "三");
    await(m_composer->stageFiles({first, second, third}));
    m_composer->setText(QStringLiteral("带附件"));
    // Removed after staging accepted it, so the send is the first to notice.
    QVERIFY(QFile::remove(second));

    await(m_composer->send());
    QCOMPARE(m_host.notices, QStringList {kUploadFailed});
    // A failure during the uploads comes before any message is queued. Even the file already
    // uploaded stays in the list, and so does the caption, because the messages go out together
    // later.
    QCOMPARE(m_composer->stagedPaths(), (QStringList {first, second, third}));
    QCOMPARE(m_composer->text(), QStringLiteral("带附件"));
    QVERIFY(userMessages().empty());

    // The first upload is kept, so its file is not read again.
    makeFile(QStringLiteral("b.txt"), "二");
    // With a.txt gone from disk, this send can only succeed if the earlier upload is used again.
    QVERIFY(QFile::remove(first));
    await(m_composer->send());
    QCOMPARE(m_host.notices.size(), 1);
    QVERIFY(m_composer->stagedPaths().isEmpty());
    QCOMPARE(m_composer->text(), QString());
    QCOMPARE(m_store->draft(), QString());
    const std::vector<json> sent = userMessages();
    QCOMPARE(sent.size(), std::size_t(3));
    QCOMPARE(text(sent.at(0).at("filename")), QStringLiteral("a.txt"));
    QCOMPARE(text(sent.at(0).at("text")), QStringLiteral("带附件"));
    // The size is counted in bytes, not characters: this one character takes 3 bytes in UTF-8.
    QCOMPARE(sent.at(1).at("size").get<qint64>(), QByteArray("二").size());
}

void ComposerTest::fileGrownSinceStagingIsRefused()
{
    const QString path = makeFile(QStringLiteral("记录.bin"), "小");
    await(m_composer->stageFiles({path}));
    // The file changes on disk after it was checked.
    makeSparseFile(QStringLiteral("记录.bin"), Composer::maxFileBytes + 1);
    await(m_composer->send());
    QCOMPARE(m_host.notices, QStringList {QStringLiteral("记录.bin 超过 20 MB。")});
    QVERIFY(userMessages().empty());
    // The refused file stays in the list for the user to remove or replace.
    QCOMPARE(m_composer->stagedPaths(), QStringList {path});
}

void ComposerTest::dropStagesLocalFiles()
{
    FileDrop drop(m_window.get());
    connect(&drop, &FileDrop::draggingChanged, m_composer, &Composer::setDragging);
    // The signal handler cannot wait for the staging to finish, so it is started detached.
    connect(&drop, &FileDrop::dropped, m_composer,
            [this](const QStringList &paths) { runDetached(m_composer->stageFiles(paths)); });
    auto *hint = m_composer->findChild<QLabel *>(QStringLiteral("drop-hint"));

    QMimeData web;
    // A drag with nothing but web addresses is not accepted and does not start the dragging state.
    web.setUrls({QUrl(QStringLiteral("https://example.com/a.txt"))});
    QDragEnterEvent webEnter(QPoint(5, 5), Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window.get(), &webEnter);
    QVERIFY(!webEnter.isAccepted());
    QVERIFY(!drop.dragging());

    const QString path = makeFile(QStringLiteral("拖进来.txt"));
    QMimeData files;
    // One local file is enough for the drag to be accepted. The web address beside it is dropped
    // later without a notice.
    files.setUrls({QUrl(QStringLiteral("https://example.com/b.txt")), QUrl::fromLocalFile(path)});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(m_window.get(), &enter);
    QVERIFY(enter.isAccepted());
    QVERIFY(m_composer->dragging());
    QVERIFY(hint->isVisible());
    QCOMPARE(hint->text(), QStringLiteral("松开以添加文件"));
    QDragLeaveEvent leave;
    QCoreApplication::sendEvent(m_window.get(), &leave);
    // The end of dragging may come after the leave event has returned, so it is polled here. A
    // drop ends it at once, as checked further down.
    QTRY_VERIFY(!m_composer->dragging());
    QVERIFY(!hint->isVisible());

    // Dropped onto the text field, the file is staged rather than its path typed.
    QWidget *field = input()->viewport();
    QDragEnterEvent fieldEnter(QPoint(5, 5), Qt::CopyAction, &files, Qt::LeftButton,
                               Qt::NoModifier);
    QCoreApplication::sendEvent(field, &fieldEnter);
    QVERIFY(m_composer->dragging());
    QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(field, &dropped);
    QVERIFY(dropped.isAccepted());
    QVERIFY(!m_composer->dragging());
    // A single entry, although the drop carried two addresses.
    QCOMPARE(m_composer->stagedPaths(), QStringList {path});
    QCOMPARE(m_composer->text(), QString());
}

void ComposerTest::pastedImageIsStagedAsPng()
{
    QImage image(4, 3, QImage::Format_RGB32);
    image.fill(Qt::red);
    const auto paste = [this](QMimeData *mime) {
        // The clipboard takes ownership of the mime data, which is why every paste below needs a
        // newly allocated object.
        QGuiApplication::clipboard()->setMimeData(mime);
        input()->paste();
    };

    auto *picture = new QMimeData;
    picture->setImageData(image);
    paste(picture);
    auto *again = new QMimeData;
    again->setImageData(image);
    paste(again);

    const QStringList staged = m_composer->stagedPaths();
    QCOMPARE(staged.size(), 2);
    // Both pastes can fall within the same second, so the time in the name is not enough to keep
    // them apart.
    QVERIFY(staged.at(0) != staged.at(1));
    // The optional digits at the end allow for a second picture with the same time stamp.
    const QRegularExpression name(QStringLiteral("^图片-\\d{8}-\\d{6}(-\\d+)?\\.png$"));
    // Pictures wait in a folder of this user's own inside the temporary folder.
    const QFileInfo folder(QFileInfo(staged.at(0)).absolutePath());
    QCOMPARE(folder.absoluteDir().absolutePath(), QDir(m_temp->path()).absolutePath());
    // permissions() reports the current user's rights as well as the owner's. The user flags are
    // masked out, and what remains must be full owner access with nothing for group or others.
    QCOMPARE(folder.permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    for (const QString &path : staged) {
        QCOMPARE(QFileInfo(path).absolutePath(), folder.absoluteFilePath());
        QVERIFY2(name.match(QFileInfo(path).fileName()).hasMatch(), qPrintable(path));
        QImage read;
        QVERIFY(read.load(path, "PNG"));
        QCOMPARE(read.size(), image.size());
    }
    QCOMPARE(m_composer->text(), QString());

    // Text copied together with a picture of it pastes as text.
    auto *both = new QMimeData;
    both->setImageData(image);
    both->setText(QStringLiteral("表格内容"));
    paste(both);
    QCOMPARE(m_composer->text(), QStringLiteral("表格内容"));
    QCOMPARE(m_composer->stagedPaths().size(), 2);

    // A removed paste leaves nothing behind in the temporary folder.
    QTest::mouseClick(removeButtons().at(0), Qt::LeftButton);
    // The file is deleted together with its entry, and the other picture is not touched.
    QVERIFY(!QFile::exists(staged.at(0)));
    QVERIFY(QFile::exists(staged.at(1)));

    // A picture left over from a run that ended without sending it is gone at the next start.
    m_window.reset();
    QFile stray(folder.absoluteFilePath() + QStringLiteral("/图片-20260101-000000.png"));
    QVERIFY(stray.open(QIODevice::WriteOnly));
    stray.close();
    // The clearing happens in the constructor, so the check needs no waiting.
    Composer next(&m_host);
    QVERIFY(!stray.exists());
}

namespace {

QWidget *focused()
{
    // Null while no widget has the focus. Callers that need a name go through focusName, which
    // handles that.
    return QApplication::focusWidget();
}

// What a screen reader says about the focus; empty while no window has it.
QString focusName()
{
    return focused() ? accessibleName(focused()) : QString();
}

// Sends the key to whatever has the focus now, as a real keyboard would. Some widget must have it,
// so tests wait for the focus before pressing.
void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QTest::keyClick(focused(), Qt::Key(key), modifiers);
}

// The names a screen reader hears while Tab goes once round the panel.
QStringList tabRound(QWidget *panel)
{
    // The name is noted before Tab is pressed, so the starting widget comes first. A full round
    // ends with the focus back on it, and the caller relies on that. The limit of 20 names stops a
    // round that never returns.
    QStringList names;
    QWidget *first = focused();
    do {
        // Returns early with a marker in the list, so that a failing comparison shows where the
        // focus got lost.
        if (!panel->isAncestorOf(focused()))
            return names << QStringLiteral("<left the panel>");
        names << focusName();
        press(Qt::Key_Tab);
    } while (focused() != first && names.size() < 20);
    return names;
}

} // namespace

void ComposerTest::outboxPreview_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("preview");
    QTest::newRow("short text") << QByteArray(R"({"text":"你好"})") << QStringLiteral("你好");
    // Any run of blanks and line breaks becomes one space, and those at both ends go.
    QTest::newRow("lines and blanks fold")
        << QByteArray(R"({"text":"  第一行\n\n  第二行\t"})") << QStringLiteral("第一行 第二行");
    // 33 characters go in, and the first 30 come out followed by an ellipsis.
    QTest::newRow("long text is cut")
        << QByteArray(
               R"({"text":"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三"})")
        << QStringLiteral("一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十…");
    QTest::newRow("caption before file")
        << QByteArray(R"({"text":"看看","_file":{"filename":"a.pdf"}})") << QStringLiteral("看看");
    // The escape stands in a raw string, so the JSON parser decodes it into a right-to-left
    // override. The preview must drop it, because it would turn around how the name is shown.
    QTest::newRow("file without caption")
        << QByteArray(R"({"text":"","_file":{"filename":"\u202e报告.pdf"}})")
        << QStringLiteral("报告.pdf");
    // Records of an unexpected shape give an empty preview and must not throw.
    QTest::newRow("wrong types") << QByteArray(R"({"text":5,"_file":"a.pdf"})") << QString();
    QTest::newRow("not an object") << QByteArray(R"([1,2])") << QString();
}

void ComposerTest::outboxPreview()
{
    QFETCH(QByteArray, record);
    QFETCH(QString, preview);
    QCOMPARE(OutboxPanel::preview(json::parse(record.toStdString())), preview);
}

void ComposerTest::outboxByKeyboard()
{
    QPushButton *outbox = m_composer->findChild<QPushButton *>(QStringLiteral("outbox-button"));
    QVERIFY(outbox);
    QVERIFY(!outbox->isVisible());
    // Nothing more may be sent today: both messages are refused and wait on the device.
    await(m_store->send(QStringLiteral("今天第一条"), std::nullopt));
    QVERIFY(m_store->pending().empty());
    // One message has already gone out today, so a limit of 1 leaves nothing for the next two.
    call(QStringLiteral("/api/test/quota"), json {{"limit", 1}});
    await(m_store->send(QStringLiteral("第一条"), std::nullopt));
    await(m_store->send(QStringLiteral("第二条\n第二行"), std::nullopt));
    const QString refused = QStringLiteral("发送失败：今日消息额度已用完，请明天再来。");
    QVERIFY(outbox->isVisible());
    QCOMPARE(accessibleName(outbox), QStringLiteral("待发送 2 条"));

    // A Tab stop after the send button; Escape closes the panel and gives the focus back.
    button(QStringLiteral("send-button"))->setFocus();
    press(Qt::Key_Tab);
    QCOMPARE(focused(), outbox);
    press(Qt::Key_Space);
    auto *panel = m_composer->findChild<OutboxPanel *>();
    QVERIFY(panel);
    QTRY_VERIFY(panel->isVisible() && panel->isAncestorOf(focused()));
    QCOMPARE(panel->windowTitle(), QStringLiteral("待发送"));
    // A QPointer turns null when its object is deleted, so the wait below proves the panel is
    // destroyed and not merely hidden.
    QPointer<OutboxPanel> gone(panel);
    press(Qt::Key_Escape);
    QTRY_VERIFY(!gone);
    QTRY_COMPARE(focused(), outbox);

    press(Qt::Key_Space);
    // Each opening makes a new panel, so it is looked up again in every round of the wait.
    QTRY_VERIFY((panel = m_composer->findChild<OutboxPanel *>()) && panel->isAncestorOf(focused()));
    const QStringList names = tabRound(panel);
    const QRegularExpression first(QStringLiteral("^第一条，\\d+月\\d+日 \\d\\d:\\d\\d，")
                                   + QRegularExpression::escape(refused) + QLatin1Char('$'));
    const QRegularExpression second(QStringLiteral("^第二条 第二行，.+，")
                                    + QRegularExpression::escape(refused) + QLatin1Char('$'));
    // Three stops for each of the two messages (the message, retry, delete), then "全部重试" and "关闭".
    QCOMPARE(names.size(), 8);
    QVERIFY2(first.match(names[0]).hasMatch(), qPrintable(names[0]));
    QVERIFY2(second.match(names[3]).hasMatch(), qPrintable(names[3]));
    QCOMPARE(names.mid(1, 2), (QStringList {QStringLiteral("重试"), QStringLiteral("删除")}));
    QCOMPARE(names.mid(4),
             (QStringList {QStringLiteral("重试"), QStringLiteral("删除"),
                           QStringLiteral("全部重试"), QStringLiteral("关闭")}));

    // "删除" asks first; dismissing the question keeps the message and the place.
    press(Qt::Key_Tab);
    press(Qt::Key_Tab);
    QCOMPARE(focusName(), QStringLiteral("删除"));
    press(Qt::Key_Space);
    QWidget *question = nullptr;
    // No modal widget exists until the dialog opens, so the pointer is fetched again in each round
    // and checked for null first.
    QTRY_VERIFY((question = QApplication::activeModalWidget())
                && question->objectName() == QStringLiteral("outbox-delete-dialog"));
    QCOMPARE(question->windowTitle(), QStringLiteral("删除这条未发送的消息？"));
    QTRY_VERIFY(question->isAncestorOf(focused()));
    press(Qt::Key_Escape);
    // The focus returns to the message itself and not to its delete button, so two Tabs are needed
    // again.
    QTRY_VERIFY(first.match(focusName()).hasMatch());
    QCOMPARE(m_store->pending().size(), std::size_t(2));
    press(Qt::Key_Tab);
    press(Qt::Key_Tab);
    press(Qt::Key_Space);
    QTRY_VERIFY((question = QApplication::activeModalWidget())
                && question->objectName() == QStringLiteral("outbox-delete-dialog"));
    QTRY_VERIFY(question->isAncestorOf(focused()));
    // This is the confirming button inside the dialog, which has the same name as the one in the
    // panel.
    QCOMPARE(focusName(), QStringLiteral("删除"));
    press(Qt::Key_Space);
    // Only the device's record goes; the focus moves to the one that took its place.
    QTRY_COMPARE(m_store->pending().size(), std::size_t(1));
    // On failure this prints the name and the object name of what holds the focus instead.
    QTRY_VERIFY2(second.match(focusName()).hasMatch(),
                 qPrintable(focusName() + QLatin1Char('/')
                            + (focused() ? focused()->objectName() : QString())));
    QCOMPARE(accessibleName(outbox), QStringLiteral("待发送 1 条"));

    // Sent at last: the panel says so live and the button goes.
    call(QStringLiteral("/api/test/quota"), json {{"limit", nullptr}});
    press(Qt::Key_Tab);
    QCOMPARE(focusName(), QStringLiteral("重试"));
    press(Qt::Key_Space);
    QTRY_VERIFY(m_store->pending().empty());
    auto *allSent = panel->findChild<QLabel *>(QStringLiteral("outbox-all-sent"));
    QTRY_VERIFY(allSent->isVisible());
    QCOMPARE(allSent->text(), QStringLiteral("全部已发送"));
    QCOMPARE(allSent->textFormat(), Qt::PlainText);
    // The retry button that had the focus went with its message, so the panel must move the focus
    // to a widget that is still there.
    QCOMPARE(focusName(), QStringLiteral("关闭"));
    QVERIFY(!outbox->isVisible());
    gone = panel;
    press(Qt::Key_Escape);
    QTRY_VERIFY(!gone);
    // The outbox button would normally get the focus back, but it is hidden now, so the input
    // takes it.
    QTRY_COMPARE(focused(), input());

    std::vector<json> sent = userMessages();
    // The message sent before the quota and the retried one. The deleted message never reached the
    // service.
    QCOMPARE(sent.size(), std::size_t(2));
    QCOMPARE(text(sent.back().at("text")), QStringLiteral("第二条\n第二行"));
}

// Supplies main with a QApplication. The moc file has to be included below because the Q_OBJECT
// class is defined in a source file and not in a header.
QTEST_MAIN(ComposerTest)
#include "composer_test.moc"
