// After a real login to the simulated university, kept with "保持登录", the CAS password and the
// ticket-granting cookie exist on the device only inside the encrypted store: nowhere in clear
// under HOME or the temporary folder.
#include "await.h"
#include "campus/school_sites.h"
#include "campus/tqu_browser_controller.h"
#include "campus/tqu_session.h"
#include "campus/tqu_web_engine_library.h"
#include "platform/encrypted_secure_store.h"
#include "platform/system_services.h"
#include "tls_site.h"
#include "tqu_sim_process.h"

#include <QApplication>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QUrlQuery>
#include <QWidget>

using namespace zhixiu;
using testing::TquSimProcess;

namespace {

// Logs in through a real browser engine against a simulated university, keeps the login, and
// searches the test's HOME for the secrets; a second test then restores the browser from the
// stored records. main() prepares the folders before Qt starts, and initTestCase() starts the
// simulator and creates the account. openBrowser() and loadAndWait() serve both tests, with
// m_lastFinished carrying the address of the last finished page from the browser's callback to the
// waiting test. The tests share the store and the simulator, so their order matters.
const QString kUser = QStringLiteral("2023010101");
// Distinctive enough that a hit in any file is this password and nothing else.
const QString kPassword = QStringLiteral("Qz7-棠青-pw-4815162342");
constexpr int kWaitMs = 30000;

// Makes a JavaScript string literal by writing a one-element JSON array and cutting off its
// brackets: a"b becomes ["a\"b"] and then "a\"b". Quotes and backslashes in a password thus cannot
// end the literal early.
QString jsString(const QString &text)
{
    const QByteArray array = QJsonDocument(QJsonArray {text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// Files under `root` whose bytes contain `needle` in UTF-8 or UTF-16.
QStringList filesContaining(const QString &root, const QString &needle)
{
    const QByteArray utf8 = needle.toUtf8();
    // utf16() yields two bytes per code unit in the machine's byte order, hence size() * 2.
    const QByteArray utf16(reinterpret_cast<const char *>(needle.utf16()), needle.size() * 2);
    QStringList hits;
    // Hidden entries are included because application data often lies in folders whose names begin
    // with a dot.
    QDirIterator files(root, QDir::Files | QDir::Hidden | QDir::System,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray bytes = file.readAll();
        if (bytes.contains(utf8) || bytes.contains(utf16))
            hits << file.fileName();
    }
    return hits;
}

} // namespace

class CampusLoginSecretsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void keptLoginLeavesNoSecretInClear();

    // Qt Test runs the slots in the order of declaration, so this one has to stay below the test
    // that stores the login.
    void storedCookiesBringTheLoginBack();

private:
    // A live browser that may visit the school's sites, or nullptr.
    std::unique_ptr<campus::TquBrowserController> openBrowser();
    // Loads `url` and waits until the browser has settled on a page of the same path.
    bool loadAndWait(campus::TquBrowserController &controller, const QUrl &url);

    TquSimProcess m_sim;
    QString m_lastFinished;
};

std::unique_ptr<campus::TquBrowserController> CampusLoginSecretsTest::openBrowser()
{
    std::unique_ptr<campus::TquBrowserController> controller
        = campus::TquBrowserController::create();
    campus::TquBrowserController *const browser = controller.get();
    testing::await(controller->initialize(nullptr, [browser] {
        QWidget *const view = browser->view();
        view->resize(1024, 768);
        view->show();
    }));
    // Navigation is limited to https pages on the simulator's hosts, without its off-list host. A
    // login needs more than one of them, as it begins at the CAS host and ends at the academic
    // one.
    controller->setNavigationDelegate(
        {.onDecide =
             [](const QString &url, bool) {
                 return QUrl(url).scheme() == u"https"
                     && TquSimProcess::hosts().contains(QUrl(url).host())
                     && QUrl(url).host() != TquSimProcess::offListHost();
             },
         .onFinished = [this](QString url) -> QCoro::Task<void> {
             m_lastFinished = url;
             co_return;
         }});
    return controller;
}

// The last address is cleared first, so an earlier visit to the same path cannot count. Just the
// path is compared: a redirect to another path, such as a login page, ends in false after kWaitMs.
bool CampusLoginSecretsTest::loadAndWait(campus::TquBrowserController &controller, const QUrl &url)
{
    m_lastFinished.clear();
    testing::await(controller.loadRequest(url.toString()));
    return QTest::qWaitFor([&] { return QUrl(m_lastFinished).path() == url.path(); }, kWaitMs);
}

void CampusLoginSecretsTest::initTestCase()
{
    QVERIFY2(m_sim.start(), qPrintable(m_sim.errors()));
    QVERIFY2(TlsSite::trustInTestHome(m_sim.caPath()),
             "run through ctest, which gives the test a HOME of its own");
    // The engine reads this variable when it starts, so it is set before the first browser is
    // created. Flags already present are kept, and the added rules lead the school's host names to
    // the simulator.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + ' ' + m_sim.hostResolverRules().toUtf8());
    campus::setTquWebEngineLibrary(QStringLiteral(ZHIXIU_CAMPUS_WEB_LIBRARY));
    const QJsonObject account {{"username", kUser}, {"password", kPassword}};
    QCOMPARE(m_sim.controlPost(QStringLiteral("/control/accounts"), account).status, 200);
}

void CampusLoginSecretsTest::keptLoginLeavesNoSecretInClear()
{
    const std::shared_ptr<platform::SecureStore> store
        = platform::EncryptedSecureStore::createDefault();
    const auto random = std::make_shared<platform::SystemRandom>();
    campus::TquSession session(QStringLiteral("https://zhixiu.test"), QStringLiteral("student"),
                               store, random);

    std::unique_ptr<campus::TquBrowserController> controller = openBrowser();
    QVERIFY(controller);

    // The service parameter names the page to return to after the login, which is why reaching the
    // jw host later counts as success.
    QUrl login(campus::casOrigin() + u"login");
    login.setQuery(QUrlQuery {
        {QStringLiteral("service"), campus::academicAffairsOrigin() + u"sso/jznewsixlogin"}});
    QVERIFY(loadAndWait(*controller, login));
    // Typed as a user would, submitted through the page's own button and script.
    const QString fill = QStringLiteral("(() => { document.querySelector('#username').value = %1;"
                                        " document.querySelector('#password').value = %2;"
                                        " document.querySelector('#login_submit').click();"
                                        " return true; })()")
                             .arg(jsString(kUser), jsString(kPassword));
    // The script returns true as soon as the button is clicked; the login itself goes on
    // afterwards and is awaited below.
    QCOMPARE(testing::await(controller->runJavaScriptReturningResult(fill)), QVariant(true));
    QVERIFY2(QTest::qWaitFor([&] { return QUrl(m_lastFinished).host() == TquSimProcess::jwHost(); },
                             kWaitMs),
             qPrintable(m_lastFinished));

    const QMap<QString, QString> cookies
        = testing::await(campus::windowsSchoolCookies(QStringLiteral("snapshot")));
    const QString casCookies = cookies.value(campus::casOrigin());
    const qsizetype at = casCookies.indexOf(u"CASTGC=");
    QVERIFY2(at >= 0, qPrintable(casCookies));
    // "CASTGC=" has 7 characters, and the value ends at the next semicolon: "a=1; CASTGC=TGT-5;
    // b=2" gives TGT-5.
    const QString grantingTicket = casCookies.mid(at + 7).section(u';', 0, 0);
    // An empty value would match every file and a very short one might match by chance, so the
    // search needs a long one.
    QVERIFY(grantingTicket.size() >= 16);

    // Kept: the cookies in the main record, the password in the login record.
    testing::await(session.setRememberLogin(true));
    // The cookies are saved while the browser that logged in still exists; dispose() follows after
    // the password is confirmed.
    testing::await(session.saveBrowser(true));
    session.setPendingLogin(
        std::make_shared<const campus::TquLogin>(campus::TquLogin {kUser, kPassword}));
    testing::await(session.confirmLogin());
    testing::await(controller->dispose());

    // A second session reads the same store. Without this check the search below would also pass
    // if nothing had been stored at all.
    campus::TquSession reread(QStringLiteral("https://zhixiu.test"), QStringLiteral("student"),
                              store, random);
    testing::await(reread.load());
    QVERIFY(reread.savedLogin());
    QCOMPARE(reread.savedLogin()->password, kPassword);
    QVERIFY(reread.cookies().value(campus::casOrigin()).contains(grantingTicket));

    // main() puts the temporary folder inside HOME, so one search of HOME covers both places.
    QVERIFY(QDir::tempPath().startsWith(QDir::homePath()));
    QCOMPARE(filesContaining(QDir::homePath(), kPassword), QStringList());
    QCOMPARE(filesContaining(QDir::homePath(), grantingTicket), QStringList());
}

// Runs after the kept login above and reuses its records.
void CampusLoginSecretsTest::storedCookiesBringTheLoginBack()
{
    const std::shared_ptr<platform::SecureStore> store
        = platform::EncryptedSecureStore::createDefault();
    campus::TquSession session(QStringLiteral("https://zhixiu.test"), QStringLiteral("student"),
                               store, std::make_shared<platform::SystemRandom>());
    testing::await(session.load());
    QVERIFY(!session.cookies().isEmpty());
    // Empties the simulator's log, so that the password sent by the first test does not count in
    // the check at the end.
    QCOMPARE(m_sim.controlPost(QStringLiteral("/control/log/clear")).status, 200);

    std::unique_ptr<campus::TquBrowserController> controller = openBrowser();
    QVERIFY(controller);
    // A fresh browser holds nothing; the restored cookies are what the sites see.
    testing::await(session.restoreBrowser(false));
    const QUrl menu(campus::academicAffairsOrigin() + u"xtgl/index_initMenu.html");
    QVERIFY2(loadAndWait(*controller, menu), qPrintable(m_lastFinished));

    testing::await(campus::windowsSchoolCookies(QStringLiteral("reset")));
    const QMap<QString, QString> none
        = testing::await(campus::windowsSchoolCookies(QStringLiteral("snapshot")));
    // After the reset the four origins are still in the map, each with empty text, so a size of
    // zero would be wrong here.
    QCOMPARE(none.size(), 4);
    for (const QString &text : none)
        QCOMPARE(text, QString());

    // Without the CAS cookies the university asks for the password again.
    testing::await(session.restoreBrowser(true));
    QUrl login(campus::casOrigin() + u"login");
    login.setQuery(QUrlQuery {
        {QStringLiteral("service"), campus::academicAffairsOrigin() + u"sso/jznewsixlogin"}});
    QVERIFY2(loadAndWait(*controller, login), qPrintable(m_lastFinished));
    // The double negation turns the element, or null, into a boolean that can be returned as a
    // QVariant.
    QCOMPARE(testing::await(controller->runJavaScriptReturningResult(
                 QStringLiteral("!!document.querySelector('#password')"))),
             QVariant(true));
    const QJsonArray requests
        = m_sim.controlGet(QStringLiteral("/control/log")).json.value(u"requests").toArray();
    // No request since the log was cleared may be a POST to the CAS host, so the menu page was
    // reached through the cookies and not by sending the password again.
    for (const QJsonValue &request : requests)
        QVERIFY2(request.toObject().value(u"method").toString() != u"POST"
                     || request.toObject().value(u"host").toString() != TquSimProcess::casHost(),
                 qPrintable(request.toObject().value(u"path").toString()));
    testing::await(controller->dispose());
}

int main(int argc, char *argv[])
{
    // The temporary folder inside the test's HOME: the browser's folder and everything the engine
    // writes land where the scan looks, and the scan stays small.
    const QByteArray temporary = qgetenv("HOME") + "/tmp";
    QDir().mkpath(QString::fromLocal8Bit(temporary));
    // Set before QApplication exists, so that Qt and the engine find the new folder from the
    // start; this is why the test has its own main().
    qputenv("TMPDIR", temporary);
    QApplication application(argc, argv);
    CampusLoginSecretsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "campus_login_secrets_test.moc"
