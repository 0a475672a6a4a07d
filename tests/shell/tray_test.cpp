/*
 * Tests closing to the tray with the real program, seen from outside as a desktop would.
 * FakeWatcher takes the place of the tray's registry on the session bus and records each
 * registration, while XServer looks up the program's windows over its own X connection and sends
 * them close requests. A test stores the close behaviour first, then starts the program, and from
 * then on acts only through X messages, bus calls and further starts. The waits are polled, which
 * also runs the event loop that lets FakeWatcher answer the program.
 */
#include "platform/settings_preferences.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QProcess>
#include <QtTest>

#include <xcb/xcb.h>

#include <memory>

using namespace Qt::StringLiterals;

namespace {

// The desktop's tray, as far as a tray icon sees it: the StatusNotifierWatcher that items
// register with.
class FakeWatcher : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    // One entry per registration, in order, and none removed when an item goes. The size therefore
    // counts registrations since the last cleanup(), and back() is the newest item.
    QStringList registrations;

    QStringList items() const { return registrations; }
    // Tells items that something displays them; the program is meant to see a working tray.
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

    // The object is exported before the name is taken, so whoever notices the name finds the
    // object in place. False if either step fails, for example when another process owns the name.
    bool appear()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        return bus.registerObject(u"/StatusNotifierWatcher"_s, this,
                                  QDBusConnection::ExportAllSlots
                                      | QDBusConnection::ExportAllProperties
                                      | QDBusConnection::ExportAllSignals)
            && bus.registerService(u"org.kde.StatusNotifierWatcher"_s);
    }
    // The reverse order of appear(): the name goes first, which is what items watch for.
    void vanish()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(u"org.kde.StatusNotifierWatcher"_s);
        bus.unregisterObject(u"/StatusNotifierWatcher"_s);
    }

public Q_SLOTS:
    // The slot's name and its string argument form the D-Bus method that items call, so neither
    // can be changed freely.
    void RegisterStatusNotifierItem(const QString &service)
    {
        registrations << service;
        Q_EMIT StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString &) { }

Q_SIGNALS:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();
};

// Just enough of X11 to see and close another program's windows, as a window manager would.
class XServer
{
public:
    // xcb_connect returns an object even on failure; ok() tells whether it is usable. The null
    // display name means the DISPLAY variable is used.
    XServer()
        : m_connection(xcb_connect(nullptr, nullptr))
    { }
    ~XServer() { xcb_disconnect(m_connection); }

    bool ok() const { return !xcb_connection_has_error(m_connection); }

    // The top-level windows titled `title` that are on screen now.
    QList<xcb_window_t> shown(const QString &title)
    {
        QList<xcb_window_t> found;
        // The root of the first screen; windows on other screens aren't looked at.
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        // Lists direct children of the root only. A window manager that puts windows into frames
        // of its own would hide the program's windows from this search.
        auto *tree
            = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, root), nullptr);
        if (!tree)
            return found;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            // A window can disappear between the query and this check; viewable() and name() then
            // get no reply, and the window is skipped.
            if (viewable(children[i]) && name(children[i]) == title)
                found << children[i];
        }
        // xcb replies belong to the caller. `children` points into this one, so it is freed only
        // after the loop.
        free(tree);
        return found;
    }

    xcb_window_t focus()
    {
        auto *reply
            = xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr);
        const xcb_window_t window = reply ? reply->focus : XCB_NONE;
        free(reply);
        return window;
    }

    // What the close button of a window manager sends.
    void close(xcb_window_t window)
    {
        // Zeroed as a whole, because all 32 bytes of the event are sent, including the data fields
        // not set below.
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        // With an empty event mask the X server delivers the event to the client that created the
        // window, here the program under test.
        xcb_send_event(m_connection, false, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char *>(&event));
        // No reply is awaited that would push the request out, so the buffer has to be flushed.
        xcb_flush(m_connection);
    }

private:
    bool viewable(xcb_window_t window)
    {
        auto *reply = xcb_get_window_attributes_reply(
            m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
        // Viewable means that the window and all its ancestors are mapped, which is stricter than
        // being mapped itself.
        const bool result = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
        free(reply);
        return result;
    }

    QString name(xcb_window_t window)
    {
        // The length is in units of four bytes, so up to 1024 bytes of the title are read. A
        // window without the property gives an empty name.
        auto *reply = xcb_get_property_reply(m_connection,
                                             xcb_get_property(m_connection, false, window,
                                                              atom("_NET_WM_NAME"),
                                                              atom("UTF8_STRING"), 0, 256),
                                             nullptr);
        QString result;
        if (reply)
            result = QString::fromUtf8(static_cast<const char *>(xcb_get_property_value(reply)),
                                       xcb_get_property_value_length(reply));
        free(reply);
        return result;
    }

    xcb_atom_t atom(const char *name)
    {
        // The `false` has the server create the atom if nobody has used the name yet, so XCB_NONE
        // comes back only when the request fails.
        auto *reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, false, uint16_t(strlen(name)), name),
            nullptr);
        const xcb_atom_t result = reply ? reply->atom : XCB_NONE;
        free(reply);
        return result;
    }

    xcb_connection_t *m_connection;
};

// A plain call, without the introspection of QDBusInterface.
QDBusMessage call(const QString &service, const QString &path, const QString &interface,
                  const QString &method, const QVariantList &arguments)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, interface, method);
    message.setArguments(arguments);
    // Blocks for at most two seconds without running this process's event loop, so FakeWatcher
    // answers nothing meanwhile. A timeout comes back as an error message, not as a reply.
    return QDBusConnection::sessionBus().call(message, QDBus::Block, 2000);
}

bool onBus(const QString &service)
{
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(service);
}

} // namespace

// The real zhixiu on an X server with a tray on the session bus.
class TrayTest : public QObject
{
    Q_OBJECT

private:
    FakeWatcher m_watcher;
    // Connects when the test object is built; a failure is reported later, by initTestCase().
    XServer m_display;
    std::vector<std::unique_ptr<QProcess>> m_copies;

    QProcess *start()
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Forces real X windows even if the test run itself uses another platform plugin, as
        // XServer can see only those.
        environment.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        environment.insert(u"ZHIXIU_SERVICE_ORIGIN"_s, u"http://127.0.0.1:9"_s);
        // Under the sanitizers: xkbcommon's X11 keymap reading (a library of the system, at
        // the X connection's start) trips the strict string checks.
        if (environment.contains(u"ASAN_OPTIONS"_s))
            environment.insert(u"ASAN_OPTIONS"_s,
                               environment.value(u"ASAN_OPTIONS"_s) + u":strict_string_checks=0"_s);
        process->setProcessEnvironment(environment);
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(QStringLiteral(ZHIXIU_BIN_DIR "/zhixiu"), {});
        m_copies.push_back(std::move(process));
        return m_copies.back().get();
    }

    // Has to run before start(): it writes the settings from this process, and the program reads
    // them from the same place. The organisation and application names decide which place that is.
    static void storeCloseBehavior(const QString &name)
    {
        // Where the program keeps its preferences.
        QCoreApplication::setOrganizationName(u"zhixiu"_s);
        QCoreApplication::setApplicationName(u"zhixiu"_s);
        QVERIFY(zhixiu::platform::SettingsPreferences().setString(u"zhixiu.windows.closeBehavior"_s,
                                                                  name));
    }

    // XCB_NONE for no window and also for two or more, so a wait on it passes only with exactly
    // one. Titles are compared whole, so the dialog "关闭芷岫" isn't taken for the main window.
    xcb_window_t mainWindow()
    {
        const QList<xcb_window_t> windows = m_display.shown(u"芷岫"_s);
        return windows.size() == 1 ? windows.front() : XCB_NONE;
    }

    // The id of the tray icon's menu item labelled `label`, read from its exported menu.
    static int menuItem(const QString &item, const QString &label)
    {
        // Asks for the fixed ids 1 to 50 instead of reading the menu's layout; an item with a
        // higher id would not be found.
        QList<int> ids;
        for (int id = 1; id <= 50; ++id)
            ids << id;
        const QDBusMessage reply
            = call(item, u"/MenuBar"_s, u"com.canonical.dbusmenu"_s, u"GetGroupProperties"_s,
                   {QVariant::fromValue(ids), QStringList {u"label"_s}});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return -1;
        // The reply is an array of structures, each an id and a property map. The begin and end
        // calls have to follow that nesting exactly.
        const QDBusArgument items = reply.arguments().front().value<QDBusArgument>();
        int found = -1;
        items.beginArray();
        while (!items.atEnd()) {
            int id = 0;
            QVariantMap properties;
            items.beginStructure();
            items >> id >> properties;
            items.endStructure();
            if (properties.value(u"label"_s).toString() == label)
                found = id;
        }
        items.endArray();
        // -1 if the call failed or no label matched.
        return found;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // When a check in here fails, QtTest runs none of the tests.
        QVERIFY2(m_display.ok(), "needs an X server (xvfb-run)");
        QVERIFY(m_watcher.appear());
    }

    void cleanup()
    {
        for (const auto &process : m_copies) {
            process->kill();
            process->waitForFinished(5000);
        }
        m_copies.clear();
        m_watcher.registrations.clear();
    }

    void backgroundLivesInTheTray()
    {
        storeCloseBehavior(u"background"_s);
        QProcess *running = start();
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow() != XCB_NONE, 30000);
        // The id is kept to check later that the same window comes back, not a new one.
        const xcb_window_t window = mainWindow();

        // Closing hides the window and adds one tray item.
        m_display.close(window);
        QTRY_VERIFY(m_display.shown(u"芷岫"_s).isEmpty());
        QTRY_COMPARE(m_watcher.registrations.size(), 1);
        const QString item = m_watcher.registrations.front();
        QVERIFY(onBus(item));
        // With "background" stored, closing must not bring up the question.
        QVERIFY(m_display.shown(u"关闭芷岫"_s).isEmpty());

        // The desktop's tray restarts: the item registers again.
        m_watcher.vanish();
        QVERIFY(m_watcher.appear());
        // The same item registers again, so the count rises to 2 although there is still one icon.
        QTRY_COMPARE(m_watcher.registrations.size(), 2);

        // Another start brings the window back, active, and the item goes.
        QProcess *again = start();
        QVERIFY(again->waitForFinished(20000));
        QCOMPARE(again->exitCode(), 0);
        QTRY_COMPARE(mainWindow(), window);
        QTRY_COMPARE(m_display.focus(), window);
        // The item's service has left the bus, so the icon is withdrawn while the window is shown.
        QTRY_VERIFY(!onBus(m_watcher.registrations.back()));

        // Clicking the item restores the window too.
        m_display.close(window);
        QTRY_COMPARE(m_watcher.registrations.size(), 3);
        // The two numbers are the screen position of the click, which the protocol requires.
        call(m_watcher.registrations.back(), u"/StatusNotifierItem"_s,
             u"org.kde.StatusNotifierItem"_s, u"Activate"_s, {0, 0});
        QTRY_COMPARE(mainWindow(), window);
        QTRY_VERIFY(!onBus(m_watcher.registrations.back()));

        // The menu's "退出芷岫" ends the program.
        m_display.close(window);
        QTRY_COMPARE(m_watcher.registrations.size(), 4);
        const QString last = m_watcher.registrations.back();
        int quit = -1;
        // The assignment keeps the id from the attempt that succeeded. The menu may not be
        // exported yet on the first tries, which give -1.
        QTRY_VERIFY((quit = menuItem(last, u"退出芷岫"_s)) > 0);
        QVERIFY(menuItem(last, u"打开芷岫"_s) > 0);
        // The argument types must match the protocol: the data is wrapped to travel as a variant,
        // and the `u` suffix makes the timestamp unsigned.
        call(last, u"/MenuBar"_s, u"com.canonical.dbusmenu"_s, u"Event"_s,
             {quit, u"clicked"_s, QVariant::fromValue(QDBusVariant(0)), 0u});
        QVERIFY(running->waitForFinished(20000));
        QCOMPARE(running->exitStatus(), QProcess::NormalExit);
        QCOMPARE(running->exitCode(), 0);
    }

    void twoQuickClosesAskOnce()
    {
        storeCloseBehavior(u"ask"_s);
        QProcess *running = start();
        QTRY_VERIFY_WITH_TIMEOUT(mainWindow() != XCB_NONE, 30000);
        const xcb_window_t window = mainWindow();
        // Both requests go out back to back, so the second arrives before anyone can have answered
        // the first.
        m_display.close(window);
        m_display.close(window);
        QTRY_COMPARE(m_display.shown(u"关闭芷岫"_s).size(), 1);
        // Leaves time for a wrongly opened second dialog to show up before counting again.
        QTest::qWait(200);
        QCOMPARE(m_display.shown(u"关闭芷岫"_s).size(), 1);

        // Dismissing the dialog keeps the window, and asks again next time.
        m_display.close(m_display.shown(u"关闭芷岫"_s).front());
        QTRY_VERIFY(m_display.shown(u"关闭芷岫"_s).isEmpty());
        QCOMPARE(mainWindow(), window);
        QCOMPARE(running->state(), QProcess::Running);
        QVERIFY(m_watcher.registrations.isEmpty());
        // The dialog leaves the screen a moment before the shell has the answer; a close in
        // between is ignored, so close until it asks.
        const auto closeUntilAsked = [&] {
            // Sends nothing while a dialog is on screen, since a retry would otherwise close or
            // disturb what it waits for. Each attempt sends at most one request and returns the
            // number of dialogs.
            if (m_display.shown(u"关闭芷岫"_s).isEmpty())
                m_display.close(window);
            return m_display.shown(u"关闭芷岫"_s).size();
        };
        QTRY_COMPARE(closeUntilAsked(), 1);
    }
};

// This process shows no windows itself. It needs only the core event loop, which serves the bus.
QTEST_GUILESS_MAIN(TrayTest)
#include "tray_test.moc"
