#include "chat/chat_page.h"
#include "devserver_process.h"
#include "main/login_page.h"
#include "memory_platform.h"
#include "service/chat_store.h"
#include "text/selectable_text.h"
#include "ui/navigator.h"

#include <QApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using namespace zhixiu;
using testing::DevServerProcess;
using testing::MemoryPlatform;
using json = nlohmann::ordered_json;

namespace {

// Counts the clicks and wheel turns the application sees.
class MouseCounter : public QObject
{
public:
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
            ++count;
            break;
        default:
            break;
        }
        return false;
    }
};

QWidget *focused()
{
    return QApplication::focusWidget();
}

QString focusName()
{
    return focused() ? focused()->objectName() : QString();
}

// A key pressed where a user's keystroke lands: an open menu, else the focused widget.
void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget *target
        = QApplication::activePopupWidget() ? QApplication::activePopupWidget() : focused();
    QVERIFY(target);
    QTest::keyClick(target, key, modifiers);
}

// Typed key by key (QTest types Latin-1 only).
void type(const QString &text)
{
    QVERIFY(focused());
    QTest::keyClicks(focused(), text);
}

// Presses Tab (or Shift+Tab) until the focus is where `wanted` says; fails after a screenful.
bool tabUntil(const std::function<bool(QWidget *)> &wanted, bool backwards)
{
    QStringList path;
    for (int i = 0; i < 40; ++i) {
        if (focused() && wanted(focused()))
            return true;
        if (!focused())
            break;
        path << QString::fromLatin1(focused()->metaObject()->className()) + QLatin1Char(':')
                + focused()->objectName();
        QTest::keyClick(focused(), Qt::Key_Tab, backwards ? Qt::ShiftModifier : Qt::NoModifier);
    }
    if (focused() && wanted(focused()))
        return true;
    qWarning() << "Tab went through" << path;
    return false;
}

bool tabTo(const QString &name, bool backwards)
{
    return tabUntil([name](QWidget *widget) { return widget->objectName() == name; }, backwards);
}

// Walks the open menu with the arrow keys to the entry `value` and takes it.
bool chooseInMenu(const QString &value)
{
    if (!QTest::qWaitFor([] { return QApplication::activePopupWidget() != nullptr; }))
        return false;
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    if (!menu)
        return false;
    for (int i = 0; i < 8; ++i) {
        QTest::keyClick(menu, Qt::Key_Down);
        if (menu->activeAction() && menu->activeAction()->objectName() == value) {
            QTest::keyClick(menu, Qt::Key_Return);
            return true;
        }
    }
    return false;
}

// The offscreen platform has no window manager to give the window its activation back when a
// menu closes; a desktop does.
void backFromMenu(QWidget &window)
{
    QTRY_VERIFY(!QApplication::activePopupWidget());
    // Closing the menu leaves no window active here.
    QTRY_VERIFY(!QApplication::activeWindow());
    QApplication::setActiveWindow(&window);
}

QString idOf(const json &message)
{
    return QString::fromStdString(message.value("id", std::string()));
}

// The newest message of `author` whose field `key` holds `value`.
std::optional<json> findMessage(ChatStore *store, const char *key, const std::string &value)
{
    const auto &messages = store->messages();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (it->contains(key) && (*it)[key].is_string() && (*it)[key] == value)
            return *it;
    }
    return std::nullopt;
}

} // namespace

// A user who uses only the keyboard: every step below is keys, and the test checks that no
// mouse event was needed.
class KeyboardOnlyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup() { qunsetenv("ZHIXIU_SERVICE_ORIGIN"); }
    void conversationWithoutMouse();
};

void KeyboardOnlyTest::conversationWithoutMouse()
{
    DevServerProcess server({QStringLiteral("--user"), QStringLiteral("kim:kim-pass-1"),
                             QStringLiteral("--companion-delay-ms"), QStringLiteral("20")});
    QVERIFY2(server.start(), qPrintable(server.errors()));
    qputenv("ZHIXIU_SERVICE_ORIGIN", server.origin().toString().toUtf8());
    QTemporaryDir files;
    const QString notes = files.filePath(QStringLiteral("notes.txt"));
    {
        QFile file(notes);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keyboard notes\n");
    }
    MemoryPlatform device;
    device.tempDirectory->dir = files.path();
    device.filePicker->nextPick = {notes};

    MouseCounter mouse;
    qApp->installEventFilter(&mouse);
    ui::Navigator window;
    auto &gate = *new LoginGate(device.platform(), window);
    window.resize(900, 700);
    window.show();
    QApplication::setActiveWindow(&window);

    // Sign in: the user name, Enter, the password, Enter.
    QTRY_VERIFY(!gate.restoring());
    QTRY_COMPARE(focusName(), QStringLiteral("login-username"));
    type(QStringLiteral("kim"));
    press(Qt::Key_Return);
    QCOMPARE(focusName(), QStringLiteral("login-password"));
    type(QStringLiteral("kim-pass-1"));
    press(Qt::Key_Return);
    QTRY_VERIFY(gate.signedIn());
    QTRY_COMPARE(focusName(), QStringLiteral("chat-input"));
    ChatStore *store = gate.store();
    auto *page = window.findChild<ChatPage *>();
    QVERIFY(page);
    QTRY_VERIFY(store->loaded());

    // To settings and back with Escape: typing goes on in the input.
    QVERIFY(tabTo(QStringLiteral("settings-button"), false));
    press(Qt::Key_Space);
    QTRY_VERIFY(window.findChild<QWidget *>(QStringLiteral("settings-page")));
    auto *settings = window.findChild<QWidget *>(QStringLiteral("settings-page"));
    QTRY_VERIFY(focused() == settings || settings->isAncestorOf(focused()));
    press(Qt::Key_Escape);
    QTRY_COMPARE(focusName(), QStringLiteral("chat-input"));
    QVERIFY(window.pages().isEmpty());

    // A message with a web address; the companion's answer quotes it as a link.
    type(QStringLiteral("look at https://example.org/guide"));
    press(Qt::Key_Return);
    std::optional<json> reply;
    QTRY_VERIFY((reply = findMessage(store, "author", "zhixiu")).has_value());
    const std::optional<json> first = findMessage(store, "author", "user");
    QVERIFY(first);
    const QString replyBubble = QStringLiteral("bubble-") + idOf(*reply);
    QTRY_VERIFY(page->findChild<QWidget *>(replyBubble));

    // Shift+Tab from the input reaches the reply's link; Enter follows it.
    QVERIFY(tabUntil(
        [&](QWidget *widget) {
            auto *bubble = page->findChild<QWidget *>(replyBubble);
            return qobject_cast<SelectableText *>(widget) && bubble && bubble->isAncestorOf(widget);
        },
        true));
    press(Qt::Key_Return);
    QTRY_COMPARE(device.urlOpener->opened.value(0),
                 QUrl(QStringLiteral("https://example.org/guide")));

    // The Menu key on the user's own message: "回复", then the answer goes out as a reply.
    QVERIFY(tabTo(QStringLiteral("bubble-") + idOf(*first), true));
    press(Qt::Key_Menu);
    QVERIFY(chooseInMenu(QStringLiteral("reply")));
    backFromMenu(window);
    QTRY_COMPARE(focusName(), QStringLiteral("chat-input"));
    type(QStringLiteral("one more thing"));
    press(Qt::Key_Return);
    std::optional<json> quoting;
    QTRY_VERIFY((quoting = findMessage(store, "text", "one more thing")).has_value());
    QVERIFY(quoting->value("reply_preview", json()).is_object());

    // Enter on the reply jumps to the message it quotes.
    const QString quotingBubble = QStringLiteral("bubble-") + idOf(*quoting);
    QTRY_VERIFY(page->findChild<QWidget *>(quotingBubble));
    QVERIFY(tabTo(quotingBubble, true));
    press(Qt::Key_Return);
    QTRY_COMPARE(page->highlightedId().value_or(QString()), idOf(*first));

    // A file: the attach button with Space, Enter sends it; Shift+F10 on it opens the menu,
    // whose "下载文件" opens the download.
    QVERIFY(tabTo(QStringLiteral("attach-button"), false));
    press(Qt::Key_Space);
    QTRY_COMPARE(page->composer()->stagedPaths(), QStringList {notes});
    QTRY_COMPARE(focusName(), QStringLiteral("chat-input"));
    press(Qt::Key_Return);
    std::optional<json> file;
    QTRY_VERIFY((file = findMessage(store, "filename", "notes.txt")).has_value());
    const QString fileBubble = QStringLiteral("bubble-") + idOf(*file);
    QTRY_VERIFY(page->findChild<QWidget *>(fileBubble));
    QVERIFY(tabTo(fileBubble, true));
    press(Qt::Key_F10, Qt::ShiftModifier);
    QVERIFY(chooseInMenu(QStringLiteral("download")));
    backFromMenu(window);
    QTRY_COMPARE(device.urlOpener->opened.size(), 2);
    QVERIFY(device.urlOpener->opened.at(1).path().contains(QStringLiteral("/download")));

    QCOMPARE(mouse.count, 0);
    qApp->removeEventFilter(&mouse);
}

QTEST_MAIN(KeyboardOnlyTest)
#include "keyboard_only_test.moc"
