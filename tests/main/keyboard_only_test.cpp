#include "await.h"
#include "chat/chat_page.h"
#include "devserver_process.h"
#include "main/login_page.h"
#include "memory_platform.h"
#include "service/chat_store.h"
#include "text/selectable_text.h"
#include "ui/navigator.h"
#include "ui/page.h"

#include <QAccessible>
#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QTemporaryDir>
#include <QToolButton>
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

// Typed as an input method commits text: QTest's own typing knows Latin-1 only.
void commit(const QString &text)
{
    QVERIFY(focused());
    QTest::sendKeyEvent(QTest::Click, focused(), Qt::Key_unknown, text, Qt::NoModifier);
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

// The bubble of the newest message whose `key` is `value`, once it is shown, with the keyboard
// focus on it (reached with Shift+Tab); empty when it does not come.
QString focusMessage(ChatStore *store, QWidget &window, const char *key, const std::string &value)
{
    std::optional<json> message;
    if (!QTest::qWaitFor([&] { return (message = findMessage(store, key, value)).has_value(); }))
        return {};
    const QString bubble = QStringLiteral("bubble-") + idOf(*message);
    if (!QTest::qWaitFor([&] { return window.findChild<QWidget *>(bubble) != nullptr; }))
        return {};
    return tabTo(bubble, true) ? bubble : QString();
}

} // namespace

// A user who uses only the keyboard: every step below is keys, and the test checks that no
// mouse event was needed.
class KeyboardOnlyTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void conversationWithoutMouse();
    void openedThingsHandTheKeyboardBack();
    void passwordShownWithTheKeyboard();

private:
    // Opens the sign-in gate in `window` and signs in with keys: the user name, Enter, the
    // password, Enter. Null when that did not end in the conversation with the focus in its
    // input.
    static LoginGate *signInWithKeys(ui::Navigator &window, const MemoryPlatform &device);

    std::unique_ptr<DevServerProcess> m_server;
};

void KeyboardOnlyTest::init()
{
    m_server = std::make_unique<DevServerProcess>(
        QStringList {QStringLiteral("--user"), QStringLiteral("kim:kim-pass-1"),
                     QStringLiteral("--companion-delay-ms"), QStringLiteral("20")});
    QVERIFY2(m_server->start(), qPrintable(m_server->errors()));
    qputenv("ZHIXIU_SERVICE_ORIGIN", m_server->origin().toString().toUtf8());
}

void KeyboardOnlyTest::cleanup()
{
    // Calls a gate left running resume once their replies are gone; let them end here.
    testing::drain();
    m_server.reset();
    qunsetenv("ZHIXIU_SERVICE_ORIGIN");
}

LoginGate *KeyboardOnlyTest::signInWithKeys(ui::Navigator &window, const MemoryPlatform &device)
{
    auto *gate = new LoginGate(device.platform(), window);
    window.resize(900, 700);
    window.show();
    QApplication::setActiveWindow(&window);
    if (!QTest::qWaitFor([&] { return focusName() == QLatin1String("login-username"); }))
        return nullptr;
    QTest::keyClicks(focused(), QStringLiteral("kim"));
    QTest::keyClick(focused(), Qt::Key_Return);
    if (focusName() != QLatin1String("login-password"))
        return nullptr;
    QTest::keyClicks(focused(), QStringLiteral("kim-pass-1"));
    QTest::keyClick(focused(), Qt::Key_Return);
    if (!QTest::qWaitFor([&] {
            return gate->signedIn() && focusName() == QLatin1String("chat-input")
                && gate->store()->loaded();
        }))
        return nullptr;
    return gate;
}

void KeyboardOnlyTest::conversationWithoutMouse()
{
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
    LoginGate *gate = signInWithKeys(window, device);
    QVERIFY(gate);
    ChatStore *store = gate->store();
    auto *page = window.findChild<ChatPage *>();
    QVERIFY(page);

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
    QVERIFY(!focusMessage(store, window, "text", "one more thing").isEmpty());
    press(Qt::Key_Return);
    QTRY_COMPARE(page->highlightedId().value_or(QString()), idOf(*first));

    // A file: the attach button with Space, Enter sends it; Shift+F10 on it opens the menu,
    // whose "下载文件" opens the download.
    QVERIFY(tabTo(QStringLiteral("attach-button"), false));
    press(Qt::Key_Space);
    QTRY_COMPARE(page->composer()->stagedPaths(), QStringList {notes});
    QTRY_COMPARE(focusName(), QStringLiteral("chat-input"));
    press(Qt::Key_Return);
    QVERIFY(!focusMessage(store, window, "filename", "notes.txt").isEmpty());
    press(Qt::Key_F10, Qt::ShiftModifier);
    QVERIFY(chooseInMenu(QStringLiteral("download")));
    backFromMenu(window);
    QTRY_COMPARE(device.urlOpener->opened.size(), 2);
    QVERIFY(device.urlOpener->opened.at(1).path().contains(QStringLiteral("/download")));

    QCOMPARE(mouse.count, 0);
    qApp->removeEventFilter(&mouse);
}

// A document page and the image viewer, opened with Enter on their message and left with
// Escape, give the keyboard back to the input.
void KeyboardOnlyTest::openedThingsHandTheKeyboardBack()
{
    QTemporaryDir files;
    const QString picture = files.filePath(QStringLiteral("dot.png"));
    QImage dot(8, 8, QImage::Format_RGB32);
    dot.fill(Qt::magenta);
    QVERIFY(dot.save(picture));
    MemoryPlatform device;
    device.tempDirectory->dir = files.path();
    device.filePicker->nextPick = {picture};
    ui::Navigator window;
    LoginGate *gate = signInWithKeys(window, device);
    QVERIFY(gate);
    ChatStore *store = gate->store();

    // The companion answers a text about a document with a document.
    commit(QStringLiteral("请把这段整理成文档"));
    press(Qt::Key_Return);
    QVERIFY(!focusMessage(store, window, "kind", "document").isEmpty());
    press(Qt::Key_Return);
    QTRY_COMPARE(window.pages().size(), qsizetype(1));
    QTRY_VERIFY(window.pages().first()->isAncestorOf(focused())
                || window.pages().first() == focused());
    press(Qt::Key_Escape);
    QTRY_COMPARE(focusName(), QStringLiteral("chat-input"));
    QVERIFY(window.pages().isEmpty());

    // A picture: attached with Space, sent with Enter, opened with Enter on its message.
    QVERIFY(tabTo(QStringLiteral("attach-button"), true));
    press(Qt::Key_Space);
    QTRY_COMPARE(focusName(), QStringLiteral("chat-input"));
    press(Qt::Key_Return);
    QVERIFY(!focusMessage(store, window, "mime", "image/png").isEmpty());
    press(Qt::Key_Return);
    QWidget *viewer = nullptr;
    QTRY_VERIFY((viewer = QApplication::activeModalWidget()) != nullptr);
    QCOMPARE(viewer->objectName(), QStringLiteral("image-viewer"));
    QTest::keyClick(viewer, Qt::Key_Escape);
    QTRY_VERIFY(!QApplication::activeModalWidget());
    // As after a menu, the offscreen platform gives the activation back to no window.
    if (!QApplication::activeWindow())
        QApplication::setActiveWindow(&window);
    QTRY_COMPARE(focusName(), QStringLiteral("chat-input"));
}

// The eye at the end of the password field is a Tab stop whose name says what it does next.
void KeyboardOnlyTest::passwordShownWithTheKeyboard()
{
    MemoryPlatform device;
    ui::Navigator window;
    new LoginGate(device.platform(), window);
    window.show();
    QApplication::setActiveWindow(&window);
    QTRY_COMPARE(focusName(), QStringLiteral("login-username"));
    press(Qt::Key_Tab);
    QCOMPARE(focusName(), QStringLiteral("login-password"));
    auto *password = qobject_cast<QLineEdit *>(focused());
    type(QStringLiteral("secret"));
    press(Qt::Key_Tab);
    auto *eye = qobject_cast<QToolButton *>(focused());
    QVERIFY(eye && password->isAncestorOf(eye));
    QCOMPARE(QAccessible::queryAccessibleInterface(eye)->text(QAccessible::Name),
             QStringLiteral("显示密码"));
    QCOMPARE(password->echoMode(), QLineEdit::Password);
    press(Qt::Key_Space);
    QTRY_COMPARE(password->echoMode(), QLineEdit::Normal);
    QCOMPARE(QAccessible::queryAccessibleInterface(eye)->text(QAccessible::Name),
             QStringLiteral("隐藏密码"));
}

QTEST_MAIN(KeyboardOnlyTest)
#include "keyboard_only_test.moc"
