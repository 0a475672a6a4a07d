/*
 * Drives the page for the network proxy through its widgets and compares three things: what the
 * page shows, what is applied to the process, and what is stored. Each test calls open(), which
 * applies a proxy and builds the page on it, then edits with choose, type and click. Preferences
 * and secrets are in-memory stores renewed by init, while the applied proxy belongs to the whole
 * process and is set back by cleanup. Saving and testing are separate: saving stores and applies
 * the page's values, testing only tries them.
 */
#include "await.h"
#include "memory_platform.h"
#include "proxy_process.h"
#include "scripted_server.h"
#include "settings/network_settings.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace zhixiu;
using namespace zhixiu::testing;

namespace {

template<typename T> T *find(QObject *root, const QString &name)
{
    return root->findChild<T *>(name);
}

bool shown(QWidget *widget)
{
    // Asks whether the widget would be seen once its window is, so the answer depends on the page
    // hiding it and not on the window system. A missing widget counts as not shown.
    return widget && widget->isVisibleTo(widget->window());
}

const ProxySettings keptProxy {ProxyMode::Http, QStringLiteral("proxy.campus"), 3128,
                               QStringLiteral("alice"), QStringLiteral("kept-secret")};

} // namespace

// QFETCH and addColumn pass values through QVariant, so the type has to be known there. The macro
// must stand outside any namespace and before its first use.
Q_DECLARE_METATYPE(ProxyMode)

class NetworkSettingsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void showsTheChoiceInForce_data();
    void showsTheChoiceInForce();
    void keptPasswordStaysOutOfItsField();
    void incompleteProxyIsNotSaved_data();
    void incompleteProxyIsNotSaved();
    void savingAppliesAtOnce();
    void testGoesThroughTheProxyOnThePage_data();
    void testGoesThroughTheProxyOnThePage();

private:
    void open(const ProxySettings &applied,
              QUrl service = QUrl(QStringLiteral("http://127.0.0.1:9")));
    void choose(ProxyMode mode);
    void type(const char *field, const QString &text);
    void click(const char *button);
    QString status() const { return find<QLabel>(m_page.get(), "network-status")->text(); }

    std::shared_ptr<MemoryPreferences> m_preferences;
    std::shared_ptr<MemorySecureStore> m_secrets;
    std::unique_ptr<NetworkSettings> m_page;
};

void NetworkSettingsTest::init()
{
    // A no_proxy in the environment may exempt hosts from the proxy and so change the results from
    // machine to machine.
    qunsetenv("no_proxy");
    m_preferences = std::make_shared<MemoryPreferences>();
    m_secrets = std::make_shared<MemorySecureStore>();
}

void NetworkSettingsTest::cleanup()
{
    m_page.reset();
    // Reached after the page is gone. Without it the proxy of one test would still apply to
    // requests of the next.
    applyProxySettings(ProxySettings {ProxyMode::None});
}

void NetworkSettingsTest::open(const ProxySettings &applied, QUrl service)
{
    // The proxy has to be applied first, as the page takes its values from the one in force. The
    // stores stay empty here, so anything found in them later was written by a save.
    applyProxySettings(applied);
    m_page = std::make_unique<NetworkSettings>(m_preferences, m_secrets, std::move(service));
    m_page->resize(640, 480);
    m_page->show();
}

void NetworkSettingsTest::choose(ProxyMode mode)
{
    QComboBox *box = find<QComboBox>(m_page.get(), "network-proxy-mode");
    box->setFocus();
    box->setCurrentIndex(int(mode));
    // setCurrentIndex from code does not emit activated, which Qt sends only for a choice by the
    // user, so it is sent by hand. Index and mode are the same number, so the entries must keep
    // the order of ProxyMode.
    Q_EMIT box->activated(int(mode));
}

void NetworkSettingsTest::type(const char *field, const QString &text)
{
    auto *editor = find<QLineEdit>(m_page.get(), QString::fromLatin1(field));
    // Clears and fills the field by keys, because setText would not emit textEdited as a user's
    // typing does. An empty text leaves the field empty.
    editor->selectAll();
    QTest::keyClick(editor, Qt::Key_Delete);
    QTest::keyClicks(editor, text);
}

void NetworkSettingsTest::click(const char *button)
{
    QTest::mouseClick(find<QPushButton>(m_page.get(), QString::fromLatin1(button)), Qt::LeftButton);
}

void NetworkSettingsTest::showsTheChoiceInForce_data()
{
    QTest::addColumn<ProxyMode>("mode");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("fields");
    QTest::newRow("system") << ProxyMode::System << QStringLiteral("跟随系统") << false;
    QTest::newRow("none") << ProxyMode::None << QStringLiteral("不使用代理") << false;
    QTest::newRow("http") << ProxyMode::Http << QStringLiteral("HTTP 代理") << true;
    QTest::newRow("socks5") << ProxyMode::Socks5 << QStringLiteral("SOCKS5 代理") << true;
}

void NetworkSettingsTest::showsTheChoiceInForce()
{
    QFETCH(ProxyMode, mode);
    QFETCH(QString, text);
    QFETCH(bool, fields);
    // Host and port are given for every mode, so when the fields are hidden it is because of the
    // mode and not for lack of values.
    open(ProxySettings {mode, QStringLiteral("proxy.campus"), 3128});
    auto *box = find<QComboBox>(m_page.get(), "network-proxy-mode");
    QCOMPARE(box->currentText(), text);
    QCOMPARE(box->accessibleName(), QStringLiteral("代理"));
    QCOMPARE(shown(find<QLineEdit>(m_page.get(), "network-proxy-host")), fields);
    QCOMPARE(shown(find<QLineEdit>(m_page.get(), "network-proxy-port")), fields);
    // Plain text keeps anything that looks like markup in a status from being rendered.
    QCOMPARE(find<QLabel>(m_page.get(), "network-status")->textFormat(), Qt::PlainText);
    // Choosing an explicit proxy brings its fields; leaving it takes them away.
    choose(fields ? ProxyMode::None : ProxyMode::Socks5);
    QCOMPARE(shown(find<QLineEdit>(m_page.get(), "network-proxy-host")), !fields);
}

void NetworkSettingsTest::keptPasswordStaysOutOfItsField()
{
    open(keptProxy);
    QCOMPARE(find<QLineEdit>(m_page.get(), "network-proxy-user")->text(), keptProxy.user);
    QVERIFY(find<QLineEdit>(m_page.get(), "network-proxy-password")->text().isEmpty());
    // The password field is empty, yet the edited settings carry the kept password: an empty field
    // means "unchanged" as long as the user is the same.
    QCOMPARE(m_page->edited(), keptProxy);
    // Another user does not get the kept password.
    type("network-proxy-user", QStringLiteral("bob"));
    // With "bob" typed and the password field still empty, the kept password of "alice" is
    // dropped. A typed password is then taken as it is.
    QVERIFY(m_page->edited().password.isEmpty());
    type("network-proxy-password", QStringLiteral("new"));
    QCOMPARE(m_page->edited().password, QStringLiteral("new"));
}

void NetworkSettingsTest::incompleteProxyIsNotSaved_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("problem");
    QTest::newRow("no host") << QString() << QStringLiteral("8080")
                             << QStringLiteral("请填写代理服务器的地址");
    QTest::newRow("no port") << QStringLiteral("proxy.campus") << QString()
                             << QStringLiteral("代理端口应为 1 到 65535 之间的数字");
    // 70000 is a number but lies above 65535, the highest port, so it gets the same text as a
    // missing one.
    QTest::newRow("port out of range") << QStringLiteral("proxy.campus") << QStringLiteral("70000")
                                       << QStringLiteral("代理端口应为 1 到 65535 之间的数字");
}

void NetworkSettingsTest::incompleteProxyIsNotSaved()
{
    QFETCH(QString, host);
    QFETCH(QString, port);
    QFETCH(QString, problem);
    open(ProxySettings {});
    choose(ProxyMode::Http);
    type("network-proxy-host", host);
    type("network-proxy-port", port);
    click("network-save");
    // The refusal is there as soon as the click returns, so nothing is waited for. Nothing may
    // have been stored or applied, and the default settings stay in force.
    QCOMPARE(status(), problem);
    QVERIFY(m_preferences->values.isEmpty());
    QCOMPARE(appliedProxySettings(), ProxySettings {});
}

void NetworkSettingsTest::savingAppliesAtOnce()
{
    open(keptProxy);
    choose(ProxyMode::Socks5);
    type("network-proxy-port", QStringLiteral("1081"));
    click("network-save");
    QTRY_COMPARE(status(), QStringLiteral("已保存。校园网页在下次打开时使用新的设置"));
    // Only mode and port were edited. User, host and the password that the page never showed have
    // to survive the save.
    ProxySettings expected = keptProxy;
    expected.mode = ProxyMode::Socks5;
    expected.port = 1081;
    QCOMPARE(appliedProxySettings(), expected);
    // Reads the settings back from both stores, as a later start would, so the password must have
    // been saved too.
    QCOMPARE(await(loadProxySettings(m_preferences, m_secrets)), expected);
    const QList<QNetworkProxy> used
        = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl("https://zhixiu.example/")));
    // value(0) gives a default proxy for an empty list, so a missing proxy fails the comparison
    // and does not crash the test.
    QCOMPARE(used.value(0).type(), QNetworkProxy::Socks5Proxy);
    QCOMPARE(used.value(0).port(), 1081);
}

void NetworkSettingsTest::testGoesThroughTheProxyOnThePage_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("answer");
    QTest::newRow("login given") << QStringLiteral("open-sesame") << QStringLiteral("代理可用");
    QTest::newRow("login missing") << QString() << QStringLiteral("代理需要登录");
}

// The proxy on the page is tried before it is saved; the one in force stays as it was.
void NetworkSettingsTest::testGoesThroughTheProxyOnThePage()
{
    QFETCH(QString, password);
    QFETCH(QString, answer);
    const QHostAddress outside = outsideAddress();
    if (outside.isNull())
        QSKIP("this machine has no address besides loopback");
    ProxyProcess proxy(ProxyProcess::Kind::Http, QStringLiteral("alice"),
                       QStringLiteral("open-sesame"));
    QVERIFY(proxy.start());
    ScriptedServer service(outside);
    service.script = [](const ReceivedRequest &) {
        return ScriptedReply {200, "{}"};
    };
    // No proxy is in force, so a request that ignored the page's values would go straight to the
    // service and be counted there.
    open(ProxySettings {ProxyMode::None}, service.base());

    choose(ProxyMode::Http);
    type("network-proxy-host", QStringLiteral("127.0.0.1"));
    type("network-proxy-port", QString::number(proxy.port()));
    // The row without a password leaves the user empty as well, so the proxy is asked without any
    // login.
    type("network-proxy-user", password.isEmpty() ? QString() : QStringLiteral("alice"));
    type("network-proxy-password", password);
    click("network-test");
    QTRY_COMPARE(status(), answer);
    // A proxy that demands a login passes nothing on, so the service sees no request then, and
    // exactly one when the login is right.
    QCOMPARE(service.received.size(), password.isEmpty() ? 0 : 1);
    QCOMPARE(appliedProxySettings().mode, ProxyMode::None);
    QVERIFY(m_preferences->values.isEmpty());
}

QTEST_MAIN(NetworkSettingsTest)
#include "network_settings_test.moc"
