// The simulated university over real TLS: sites picked by Host, the CAS login through the
// page's own password transform, service tickets, failures, captcha, the academic-affairs data
// and its variants, and a request log that keeps names but no values.

#include "campus_visitor.h"
#include "tqu_sim_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QtTest>

using zhixiu::testing::casLoginUrl;
using zhixiu::testing::encryptCasPassword;
using zhixiu::testing::inputValue;
using zhixiu::testing::TquSimProcess;
using Visitor = zhixiu::testing::CampusVisitor;

namespace {

// The freeze test repeats this number as a literal in its raw JSON body, so a change here must be
// made there too, or the accepted rows would name an account that init() never created.
const QString username = QStringLiteral("2023010101");
// The "@", the space and the non-ASCII character make the value change under percent-encoding: it
// becomes Qing%402023%20%E6%A3%A0. A step that forgets to encode, or encodes twice, then yields a
// different password instead of passing unnoticed.
const QString password = QStringLiteral("Qing@2023 棠");
// It carries no query of its own, which is why the tests can expect a login to redirect to exactly
// this text followed by "?ticket=ST-".
const QString jwService = QStringLiteral("https://jw.tqu.test/sso/jznewsixlogin");
const QString msgService = QStringLiteral("https://msg.tqu.test/cas/login");

// Wraps one site's switches under the site's key, the shape /control/scenario takes. For example,
// "cas" with {"freezeAfter": 2} becomes {"cas": {"freezeAfter": 2}}.
QJsonObject switches(const char *site, const QJsonObject &values)
{
    return {{QString::fromLatin1(site), values}};
}

} // namespace

// Qt Test runs initTestCase() once, then init() before every test function and again before every
// data row. The rows share one simulator process, so a test may change switches, accounts and
// sessions freely, as long as init() puts back what the next one relies on.
class TquSimTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void sitePickedByHost_data();
    void sitePickedByHost();
    void loginGivesTicketAndGrantingCookie();
    void serviceTicketIsSingleUseAndBound_data();
    void serviceTicketIsSingleUseAndBound();
    void refusedLoginShowsWording_data();
    void refusedLoginShowsWording();
    void accountFreezesAfterFailures();
    void captchaSwitch_data();
    void captchaSwitch();
    void secondFactorAndSliderGuardTheLogin();
    void lateFormComesFromTheScript();
    void timetableAndCalendarData();
    void gradesArePaged_data();
    void gradesArePaged();
    void jwDataVariants_data();
    void jwDataVariants();
    void expiredJwSessionShowsItsOwnLogin();
    void messageTokenPlacement_data();
    void messageTokenPlacement();
    void portalEntryVariants_data();
    void portalEntryVariants();
    void requestLogKeepsNamesOnly();
    void controlPortAnswersOnlyLoopbackJson_data();
    void controlPortAnswersOnlyLoopbackJson();

private:
    // A visitor logged in to CAS and through the academic-affairs hop.
    Visitor jwVisitor();

    // One process serves the whole run. Visitors hold a reference to it, so it must outlive them;
    // as a member it does, since they are locals of the test functions.
    TquSimProcess m_sim;
};

void TquSimTest::initTestCase()
{
    // This must succeed before any data function runs, because
    // controlPortAnswersOnlyLoopbackJson_data() reads the port from the running process. A failure
    // here makes Qt Test skip the tests, with the simulator's own error output as the message.
    QVERIFY2(m_sim.start(), qPrintable(m_sim.errors()));
}

void TquSimTest::init()
{
    // The reset comes first and the account is added afterwards. Later checks depend on this clean
    // start: a failure count of exactly 1, an account that is not yet frozen, and a log with a
    // single login post.
    QCOMPARE(m_sim.controlPost(QStringLiteral("/control/reset")).status, 200);
    QCOMPARE(m_sim
                 .controlPost(QStringLiteral("/control/accounts"),
                              {{QStringLiteral("username"), username},
                               {QStringLiteral("password"), password},
                               {QStringLiteral("name"), QStringLiteral("林小棠")}})
                 .status,
             200);
}

void TquSimTest::controlPortAnswersOnlyLoopbackJson_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<int>("status");
    // The simulator's port is known only at run time, so the Host values are built here rather
    // than written out as constants.
    const QByteArray port = QByteArray::number(m_sim.controlPort());
    const QByteArray json = "application/json";
    QTest::newRow("127.0.0.1 with port") << "127.0.0.1:" + port << json << 200;
    QTest::newRow("localhost") << QByteArray("localhost") << json << 200;
    QTest::newRow("[::1] with port") << "[::1]:" + port << json << 200;
    QTest::newRow("json with charset")
        << "127.0.0.1:" + port << QByteArray("application/json; charset=utf-8") << 200;
    QTest::newRow("rebound name") << "evil.example:" + port << json << 421;
    QTest::newRow("loopback prefix") << "127.0.0.1.evil.example:" + port << json << 421;
    // Shows that the port is compared as well as the name: a loopback address with the
    // neighbouring port number is refused with 421.
    QTest::newRow("other port") << "127.0.0.1:" + QByteArray::number(m_sim.controlPort() + 1)
                                << json << 421;
    // A bare "localhost" is accepted two groups above, but a colon with nothing after it is not
    // read as "no port" and gives 421.
    QTest::newRow("empty port") << QByteArray("localhost:") << json << 421;
    // What a page of another origin may send without asking first.
    QTest::newRow("text/plain") << "127.0.0.1:" + port << QByteArray("text/plain") << 415;
    QTest::newRow("form") << "127.0.0.1:" + port << QByteArray("application/x-www-form-urlencoded")
                          << 415;
    // Empty bytes are a marker for the test body, which then sets no Content-Type on the request
    // at all.
    QTest::newRow("no type") << "127.0.0.1:" + port << QByteArray() << 415;
}

void TquSimTest::controlPortAnswersOnlyLoopbackJson()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, contentType);
    QFETCH(int, status);
    // The request is made directly instead of through controlPost(), because the rows need to
    // choose the Host and Content-Type headers themselves.
    QNetworkAccessManager network;
    QNetworkRequest request(
        QUrl(QStringLiteral("http://127.0.0.1:%1/control/freeze").arg(m_sim.controlPort())));
    request.setRawHeader("Host", host);
    if (!contentType.isEmpty())
        request.setRawHeader("Content-Type", contentType);
    // The body leaves out "frozen", and the accepted rows still end with a frozen account, so
    // leaving it out means freeze. accountFreezesAfterFailures() passes false explicitly to undo
    // it.
    QNetworkReply *reply = network.post(request, QByteArray(R"({"username":"2023010101"})"));
    // post() returns before anything has been sent. This macro keeps the event loop running until
    // the reply finishes or the wait times out, and the status attribute has a meaning only after
    // that.
    QTRY_VERIFY(reply->isFinished());
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
    reply->deleteLater();
    // Refused before anything was done.
    const QJsonObject account = m_sim.controlGet(QStringLiteral("/control/accounts"))
                                    .json.value(QStringLiteral("accounts"))
                                    .toArray()
                                    .first()
                                    .toObject();
    // Ties the side effect to the status: the account is frozen in the 200 rows and untouched in
    // the 421 and 415 rows. A server that acted first and refused afterwards would fail here.
    QCOMPARE(account.value(QStringLiteral("frozen")).toBool(), status == 200);
}

// Posts the password to CAS, then opens the ticket address from the redirect so that the visitor
// collects the jw session cookies. QVERIFY and QCOMPARE expand to a plain return and cannot be
// used in a function with a result, so a failed login shows up in the caller's checks. Callers set
// their jw switches before calling, and the hop then runs under them.
Visitor TquSimTest::jwVisitor()
{
    Visitor visitor(m_sim);
    const TquSimProcess::SiteReply login = visitor.logIn(jwService, username, password);
    visitor.open(login.location);
    return visitor;
}

void TquSimTest::sitePickedByHost_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<int>("status");
    // Read in two ways: for a 302 it is the full redirect address, for other statuses a piece of
    // text that the body must contain.
    QTest::addColumn<QString>("expected");

    QTest::newRow("cas") << "https://cas.tqu.test/authserver/login" << 200 << "统一身份认证";
    QTest::newRow("cas, host with port")
        << "https://cas.tqu.test:443/authserver/login" << 200 << "统一身份认证";
    QTest::newRow("jw without session") << "https://jw.tqu.test/xtgl/index_initMenu.html" << 302
                                        << "https://jw.tqu.test/xtgl/login_slogin.html";
    // The redirect is compared as fully encoded text, so the service address must be
    // percent-encoded inside the CAS address exactly as casLoginUrl() does it, not merely decode
    // to the same thing.
    QTest::newRow("jw hop without ticket") << "https://jw.tqu.test/sso/jznewsixlogin" << 302
                                           << casLoginUrl(jwService).toString(QUrl::FullyEncoded);
    QTest::newRow("msg without session")
        << "https://msg.tqu.test/pc/" << 302 << "https://msg.tqu.test/cas/login";
    QTest::newRow("portal without session")
        << "https://portal.tqu.test/pc/toEmptyRoom" << 302 << "https://portal.tqu.test/casLogin";
    QTest::newRow("off-list host") << "https://evil.tqu.test/any/page" << 200 << "外部站点";
    QTest::newRow("unknown host") << "https://nowhere.tqu.test/" << 421 << "Misdirected";
}

void TquSimTest::sitePickedByHost()
{
    QFETCH(QString, url);
    QFETCH(int, status);
    QFETCH(QString, expected);

    // Goes straight to the simulator and passes no cookies, so every row is a first contact. That
    // is what the "without session" rows need.
    const TquSimProcess::SiteReply reply = m_sim.site(QUrl(url));
    QCOMPARE(reply.status, status);
    if (status == 302)
        QCOMPARE(reply.location.toString(QUrl::FullyEncoded), expected);
    else
        QVERIFY2(reply.text().contains(expected), qPrintable(reply.text().left(300)));
}

void TquSimTest::loginGivesTicketAndGrantingCookie()
{
    Visitor visitor(m_sim);
    const QString page = visitor.open(casLoginUrl(jwService)).text();
    // The visible field is not the one the server reads; the script fills a hidden "password".
    QVERIFY(page.contains(QLatin1String("type=\"password\"")));
    // The element's id and its posted name differ: the script finds the field as "saltPassword",
    // while the server receives it as "password".
    QVERIFY(page.contains(QLatin1String("id=\"saltPassword\" name=\"password\"")));
    QVERIFY(page.contains(QLatin1String("id=\"login_submit\"")));

    // The form has to be built from the page just fetched, since the password is encrypted with
    // the salt that this page carries.
    const TquSimProcess::SiteReply login
        = visitor.open(casLoginUrl(jwService), Visitor::loginForm(page, username, password));
    QCOMPARE(login.status, 302);
    QVERIFY2(login.location.toString().startsWith(jwService + QStringLiteral("?ticket=ST-")),
             qPrintable(login.location.toString()));
    const auto granting
        = std::find_if(login.cookies.begin(), login.cookies.end(),
                       [](const QNetworkCookie &c) { return c.name() == "CASTGC"; });
    // This check must stay ahead of the next ones: it leaves the test when the cookie is missing,
    // so the end iterator is never dereferenced.
    QVERIFY(granting != login.cookies.end());
    QVERIFY(granting->isHttpOnly());
    QVERIFY(granting->isSecure());
    // The visitor sends a cookie where its path fits, so this path makes the cookie reach the
    // login page below /authserver/ in the next step.
    QCOMPARE(granting->path(), QStringLiteral("/authserver/"));

    // With the granting cookie the login page sends the browser on at once, with a new ticket.
    const TquSimProcess::SiteReply again = visitor.open(casLoginUrl(jwService));
    QCOMPARE(again.status, 302);
    QVERIFY(again.location.toString().startsWith(jwService + QStringLiteral("?ticket=ST-")));
    // The two addresses share their beginning, so a difference means that a fresh ticket was
    // issued and the first one was not handed out again.
    QVERIFY(again.location != login.location);

    // Logging out ends it: the login page shows the form again.
    QCOMPARE(visitor.open(QUrl(QStringLiteral("https://cas.tqu.test/authserver/logout"))).status,
             200);
    QCOMPARE(visitor.cookie(TquSimProcess::casHost(), "CASTGC"), QString());
    // The visitor has already dropped the cookie, so its old value is sent by hand. A 200 is the
    // login form; a 302 would mean that the server still honoured the value and logout had cleared
    // the browser's side alone.
    QCOMPARE(m_sim.site(casLoginUrl(jwService), "CASTGC=" + granting->value()).status, 200);
}

void TquSimTest::serviceTicketIsSingleUseAndBound_data()
{
    QTest::addColumn<QString>("issuedFor");
    QTest::addColumn<QString>("redeemedAt");
    // The status of the first attempt to redeem the ticket; the second attempt is expected to give
    // 403 in all rows.
    QTest::addColumn<int>("firstStatus");

    QTest::newRow("its own service") << jwService << jwService << 302;
    QTest::newRow("another site's service") << msgService << jwService << 403;
    // The ticket is issued for the address ending in "?from=menu" but redeemed at the plain one.
    // Host and path agree and the query alone differs, which is enough for a 403, so the service
    // is compared as a whole address.
    QTest::newRow("same site, other address")
        << jwService + QStringLiteral("?from=menu") << jwService << 403;
}

void TquSimTest::serviceTicketIsSingleUseAndBound()
{
    QFETCH(QString, issuedFor);
    QFETCH(QString, redeemedAt);
    QFETCH(int, firstStatus);

    Visitor visitor(m_sim);
    // The ticket is looked up by name in the parsed query, so it is found even when the service
    // address already has a parameter such as from=menu in front of it.
    const QString ticket = QUrlQuery(visitor.logIn(issuedFor, username, password).location)
                               .queryItemValue(QStringLiteral("ticket"));
    QVERIFY(ticket.startsWith(QLatin1String("ST-")));
    const QUrl hop(redeemedAt + QStringLiteral("?ticket=") + ticket);

    // The hop is opened without a visitor, so no cookies go along and the ticket alone decides the
    // answer.
    const TquSimProcess::SiteReply first = m_sim.site(hop);
    QCOMPARE(first.status, firstStatus);
    if (firstStatus == 302) {
        QCOMPARE(first.location.path(), QStringLiteral("/xtgl/index_initMenu.html"));
        QStringList names;
        for (const QNetworkCookie &cookie : first.cookies)
            names << QString::fromLatin1(cookie.name());
        QVERIFY2(names.contains(QLatin1String("JSESSIONID"))
                     && names.contains(QLatin1String("SF_cookie_1")),
                 qPrintable(names.join(u' ')));
    }
    // In the row that succeeded, this shows that redeeming spent the ticket. In the bound rows the
    // same address is simply refused again.
    QCOMPARE(m_sim.site(hop).status, 403);
}

void TquSimTest::refusedLoginShowsWording_data()
{
    QTest::addColumn<QString>("wording");
    QTest::addColumn<QString>("typed");
    // When true, the password is posted as typed instead of encrypted. Even the right password
    // must then be refused, which proves that the server really expects the page's transform.
    QTest::addColumn<bool>("plainField");

    QTest::newRow("wrong password, default wording") << QString() << "nope" << false;
    QTest::newRow("wrong password, short wording") << "用户名或密码错误"
                                                   << "nope" << false;
    QTest::newRow("wrong password, vague wording") << "认证失败，请稍后再试"
                                                   << "nope" << false;
    QTest::newRow("right password posted as typed") << QString() << password << true;
}

void TquSimTest::refusedLoginShowsWording()
{
    QFETCH(QString, wording);
    QFETCH(QString, typed);
    QFETCH(bool, plainField);

    // An empty wording leaves the switch untouched, so the first and last rows test the
    // simulator's own default text.
    if (!wording.isEmpty())
        QCOMPARE(m_sim
                     .controlPost(QStringLiteral("/control/scenario"),
                                  switches("cas", {{QStringLiteral("errorText"), wording}}))
                     .status,
                 200);
    const QString shown
        = wording.isEmpty() ? QStringLiteral("您提供的用户名或者密码有误") : wording;
    Visitor visitor(m_sim);
    const QString page = visitor.open(casLoginUrl(jwService)).text();
    QByteArray form = Visitor::loginForm(page, username, typed);
    // Swaps the encrypted value in the finished form for the typed one. The search text is
    // computed again from the same password and salt, so it matches only if the transform repeats
    // its result. If nothing matched, the correct encrypted password would go out and the check
    // for 200 below would fail on a 302.
    if (plainField)
        form.replace(QUrl::toPercentEncoding(encryptCasPassword(
                         typed, inputValue(page, QStringLiteral("pwdEncryptSalt")))),
                     QUrl::toPercentEncoding(typed));
    const TquSimProcess::SiteReply refused = visitor.open(casLoginUrl(jwService), form);

    // A refused login comes back as the login page with status 200, so the status cannot tell it
    // from a freshly opened form; the error text does.
    QCOMPARE(refused.status, 200);
    QVERIFY2(
        refused.text().contains(QStringLiteral("<span id=\"showErrorTip\">%1</span>").arg(shown)),
        qPrintable(refused.text().left(2000)));
    QVERIFY(refused.text().contains(QLatin1String("class=\"login-main\"")));
    QCOMPARE(visitor.cookie(TquSimProcess::casHost(), "CASTGC"), QString());
    const QJsonObject account = m_sim.controlGet(QStringLiteral("/control/accounts"))
                                    .json.value(QStringLiteral("accounts"))
                                    .toArray()
                                    .at(0)
                                    .toObject();
    // Exactly 1 holds because init() has just recreated the account. It also shows that a right
    // password sent unencrypted counts as a failure like a wrong one.
    QCOMPARE(account.value(QStringLiteral("failures")).toInt(), 1);
}

void TquSimTest::accountFreezesAfterFailures()
{
    // With a limit of 2, the first wrong password gives an ordinary refusal, and the reply to the
    // second already says that the account is frozen, without needing a third attempt.
    m_sim.controlPost(QStringLiteral("/control/scenario"),
                      switches("cas", {{QStringLiteral("freezeAfter"), 2}}));
    const QString frozen = QStringLiteral("账号已被冻结");
    Visitor visitor(m_sim);
    QVERIFY(!visitor.logIn(jwService, username, QStringLiteral("wrong-1")).text().contains(frozen));
    QVERIFY(visitor.logIn(jwService, username, QStringLiteral("wrong-2")).text().contains(frozen));
    // Frozen, the right password is refused as well.
    const TquSimProcess::SiteReply right = visitor.logIn(jwService, username, password);
    QCOMPARE(right.status, 200);
    QVERIFY(right.text().contains(frozen));
    const QJsonArray accounts = m_sim.controlGet(QStringLiteral("/control/accounts"))
                                    .json.value(QStringLiteral("accounts"))
                                    .toArray();
    QCOMPARE(accounts.at(0).toObject().value(QStringLiteral("frozen")), QJsonValue(true));

    QCOMPARE(m_sim
                 .controlPost(
                     QStringLiteral("/control/freeze"),
                     {{QStringLiteral("username"), username}, {QStringLiteral("frozen"), false}})
                 .status,
             200);
    // Once the freeze is lifted, the next correct login passes at once, although the failures
    // before it had reached the limit.
    QCOMPARE(visitor.logIn(jwService, username, password).status, 302);
}

void TquSimTest::captchaSwitch_data()
{
    QTest::addColumn<QString>("mode");
    // Whether the captcha field is on the first page shown, and in the next column whether it is
    // on the page that follows one failed login.
    QTest::addColumn<bool>("atFirst");
    QTest::addColumn<bool>("afterFailure");

    QTest::newRow("never") << "never" << false << false;
    QTest::newRow("after a failure") << "after_failure" << false << true;
    QTest::newRow("always") << "always" << true << true;
}

void TquSimTest::captchaSwitch()
{
    QFETCH(QString, mode);
    QFETCH(bool, atFirst);
    QFETCH(bool, afterFailure);

    m_sim.controlPost(QStringLiteral("/control/scenario"),
                      switches("cas",
                               {{QStringLiteral("captcha"), mode},
                                {QStringLiteral("captchaAnswer"), QStringLiteral("Q7WM")}}));
    const QString captchaField = QStringLiteral("name=\"captcha\"");
    Visitor visitor(m_sim);
    const QString first = visitor.open(casLoginUrl(jwService)).text();
    QCOMPARE(first.contains(captchaField), atFirst);
    // The right captcha answer is posted in all modes, even where no field was shown. In the
    // "always" row this leaves the wrong password as the reason for the refusal.
    const QString refused = visitor
                                .open(casLoginUrl(jwService),
                                      Visitor::loginForm(first, username, QStringLiteral("wrong"),
                                                         QStringLiteral("captcha=Q7WM")))
                                .text();
    QCOMPARE(refused.contains(captchaField), afterFailure);
    if (!afterFailure)
        return;
    // The image is fetched by the same visitor, so the request carries the CAS cookies of the
    // login in progress.
    const TquSimProcess::SiteReply image
        = visitor.open(QUrl(QStringLiteral("https://cas.tqu.test/authserver/getCaptcha.htl?1")));
    QVERIFY(image.header("Content-Type").startsWith("image/"));
    // The right password with a wrong answer is refused; with the answer (any case) it passes.
    const TquSimProcess::SiteReply wrongAnswer = visitor.open(
        casLoginUrl(jwService),
        Visitor::loginForm(refused, username, password, QStringLiteral("captcha=AAAA")));
    QVERIFY(wrongAnswer.text().contains(QStringLiteral("验证码错误")));
    // Each attempt fills in the form of the page returned by the attempt before, so that salt and
    // hidden fields belong together. The lower-case q7wm is accepted for the configured Q7WM.
    const TquSimProcess::SiteReply passed = visitor.open(
        casLoginUrl(jwService),
        Visitor::loginForm(wrongAnswer.text(), username, password, QStringLiteral("captcha=q7wm")));
    QCOMPARE(passed.status, 302);
}

// Both guards are switched on together, and the order matters: the slider must be solved before
// the password post passes, and that post then leads to the second factor instead of to a ticket.
void TquSimTest::secondFactorAndSliderGuardTheLogin()
{
    m_sim.controlPost(QStringLiteral("/control/scenario"),
                      switches("cas",
                               {{QStringLiteral("slider"), true},
                                {QStringLiteral("secondFactor"), true},
                                {QStringLiteral("secondFactorCode"), QStringLiteral("135790")}}));
    Visitor visitor(m_sim);
    QString page = visitor.open(casLoginUrl(jwService)).text();
    QVERIFY(page.contains(QLatin1String("class=\"geetest_panel\"")));
    page
        = visitor.open(casLoginUrl(jwService), Visitor::loginForm(page, username, password)).text();
    QVERIFY(page.contains(QStringLiteral("请先完成滑块验证")));

    const QUrl slider(QStringLiteral("https://cas.tqu.test/authserver/sliderVerify.do"));
    // The slider is judged by how far it moved: 100 of 260 gives errorCode 0, and 250 of 260 gives
    // 1 together with a sign. Here 1 means success and 0 failure. The trailing underscore is
    // needed because "short" is a keyword.
    const QJsonObject short_
        = QJsonDocument::fromJson(visitor.open(slider, "moveLength=100&canvasLength=260").body)
              .object();
    QCOMPARE(short_.value(QStringLiteral("errorCode")).toInt(), 0);
    const QJsonObject solved
        = QJsonDocument::fromJson(visitor.open(slider, "moveLength=250&canvasLength=260").body)
              .object();
    QCOMPARE(solved.value(QStringLiteral("errorCode")).toInt(), 1);
    // The sign from the solved slider goes along as an extra form field. Extra fields are appended
    // as given, so the value is not percent-encoded on the way.
    const TquSimProcess::SiteReply passed
        = visitor.open(casLoginUrl(jwService),
                       Visitor::loginForm(page, username, password,
                                          QStringLiteral("sign=")
                                              + solved.value(QStringLiteral("sign")).toString()));
    QCOMPARE(passed.status, 302);
    QCOMPARE(passed.location.path(), QStringLiteral("/authserver/reAuthCheck/reAuthLoginView.do"));
    // After the password step the user is not logged in yet: without the granting cookie, a
    // visitor cannot get tickets by skipping the second factor.
    QCOMPARE(visitor.cookie(TquSimProcess::casHost(), "CASTGC"), QString());

    const QUrl submit(
        QStringLiteral("https://cas.tqu.test/authserver/reAuthCheck/reAuthSubmit.do"));
    QVERIFY(visitor.open(passed.location).text().contains(QLatin1String("name=\"dynamicCode\"")));
    // The wrong code is tried first on purpose. The pending login survives it, since the right
    // code is accepted next without posting the password again.
    QVERIFY(
        visitor.open(submit, "dynamicCode=000000").text().contains(QStringLiteral("动态码错误")));
    const TquSimProcess::SiteReply granted = visitor.open(submit, "dynamicCode=135790");
    QCOMPARE(granted.status, 302);
    QVERIFY(granted.location.toString().startsWith(jwService + QStringLiteral("?ticket=ST-")));
    QVERIFY(!visitor.cookie(TquSimProcess::casHost(), "CASTGC").isEmpty());
}

void TquSimTest::lateFormComesFromTheScript()
{
    m_sim.controlPost(QStringLiteral("/control/scenario"),
                      switches("cas", {{QStringLiteral("lateFormMs"), 1500}}));
    const QString page = m_sim.site(casLoginUrl(jwService)).text();
    const qsizetype templateStart
        = page.indexOf(QLatin1String("<template id=\"loginTpl\" data-delay=\"1500\">"));
    QVERIFY(templateStart >= 0);
    // The form exists only inside the template until the script copies it out.
    QVERIFY(page.indexOf(QLatin1String("id=\"pwdFromId\"")) > templateStart);
    QVERIFY(page.indexOf(QLatin1String("</template>"))
            > page.indexOf(QLatin1String("id=\"pwdFromId\"")));
}

void TquSimTest::timetableAndCalendarData()
{
    m_sim.controlPost(QStringLiteral("/control/scenario"),
                      switches("jw",
                               {{QStringLiteral("termYear"), 2025},
                                {QStringLiteral("termCode"), QStringLiteral("12")},
                                {QStringLiteral("weekOneMonday"), QStringLiteral("2026-02-23")}}));
    Visitor visitor = jwVisitor();
    // The empty string is still a form: it fills the optional argument with an empty body, which
    // is different from leaving the argument out.
    const QString calendar
        = visitor.open(QUrl(QStringLiteral("https://jw.tqu.test/xtgl/index_cxAreaFive.html")), "")
              .text();
    // The same term appears as code 12 in the hidden field and as term 2 in the visible text, so
    // the two numbers must not be mixed up when reading the page.
    QVERIFY2(calendar.contains(QStringLiteral("2025-2026学年2学期"))
                 && calendar.contains(QStringLiteral("(2026-02-23至"))
                 && calendar.contains(QLatin1String("id=\"xqm\" value=\"12\"")),
             qPrintable(calendar.left(400)));
    // Every page of the session names the signed-in student.
    const QString menu
        = visitor.open(QUrl(QStringLiteral("https://jw.tqu.test/xtgl/index_initMenu.html"))).text();
    QVERIFY2(menu.contains(QStringLiteral("id=\"sessionUserKey\" value=\"%1\"").arg(username)),
             qPrintable(menu.left(400)));
    // A calendar that names the term in words only.
    m_sim.controlPost(QStringLiteral("/control/scenario"),
                      switches("jw", {{QStringLiteral("calendar"), QStringLiteral("heading")}}));
    const QString words
        = visitor.open(QUrl(QStringLiteral("https://jw.tqu.test/xtgl/index_cxAreaFive.html")), "")
              .text();
    // With this calendar there is no "xqm" field to read the code from, and the term must be
    // worked out from the words alone.
    QVERIFY2(words.contains(QStringLiteral("2025-2026学年第二学期"))
                 && !words.contains(QLatin1String("id=\"xqm\"")),
             qPrintable(words.left(400)));

    const QUrl data(QStringLiteral("https://jw.tqu.test/kbcx/xskbcx_cxXsgrkb.html?gnmkdm=N2151"));
    const QJsonObject current
        = QJsonDocument::fromJson(visitor.open(data, "xnm=2025&xqm=12&kzlx=ck&xsdm=").body)
              .object();
    const QJsonArray courses = current.value(QStringLiteral("kbList")).toArray();
    QVERIFY(courses.size() >= 5);
    for (const QJsonValue &course : courses) {
        // Weekday and period fields are required to be strings too. toString() on a JSON number
        // gives an empty string, so a change of type here would quietly empty the values for a
        // reader that expects text.
        for (const char *member : {"kcmc", "xm", "cdmc", "zcd", "xqj", "xqjmc", "jcs", "kcb_token"})
            QVERIFY2(course.toObject().value(QLatin1String(member)).isString(), member);
        QVERIFY(course.toObject().value(QStringLiteral("queryModel")).isObject());
    }
    QVERIFY(current.value(QStringLiteral("sjkList")).isArray());
    const QJsonObject student = current.value(QStringLiteral("xsxx")).toObject();
    QCOMPARE(student.value(QStringLiteral("XH")).toString(), username);
    QCOMPARE(student.value(QStringLiteral("XQM")).toString(), QStringLiteral("12"));

    const QJsonObject other
        = QJsonDocument::fromJson(visitor.open(data, "xnm=2025&xqm=3&kzlx=ck&xsdm=").body).object();
    // The type is checked before the size, because toArray() also gives an empty array for a
    // missing member. A term without courses must still send "kbList" as an empty list.
    QVERIFY(other.value(QStringLiteral("kbList")).isArray());
    QVERIFY(other.value(QStringLiteral("kbList")).toArray().isEmpty());
}

void TquSimTest::gradesArePaged_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("pageSize");
    // The number of items expected on each page; its length is the expected page count. With 23
    // grades at 10 a page that is 10, 10 and 3; a full page of 15 is not followed by an empty one,
    // and no grades means zero pages.
    QTest::addColumn<QList<int>>("pageSizes");

    QTest::newRow("three pages") << 23 << 10 << QList<int> {10, 10, 3};
    QTest::newRow("one full page") << 15 << 15 << QList<int> {15};
    QTest::newRow("nothing published") << 0 << 15 << QList<int> {};
}

void TquSimTest::gradesArePaged()
{
    QFETCH(int, count);
    QFETCH(int, pageSize);
    QFETCH(QList<int>, pageSizes);

    m_sim.controlPost(QStringLiteral("/control/scenario"),
                      switches("jw", {{QStringLiteral("gradeCount"), count}}));
    Visitor visitor = jwVisitor();
    QSet<QString> seen;
    // Runs one page past the end. With 23 grades it asks for pages 1 to 4, and page 4 must echo
    // its number and hold no items, because value(3, 0) falls back to 0. With no grades, page 1 is
    // still asked for once.
    for (int page = 1; page <= pageSizes.size() + 1; ++page) {
        const QJsonObject answer
            = QJsonDocument::fromJson(
                  visitor
                      .open(QUrl(QStringLiteral("https://jw.tqu.test/cjcx/"
                                                "cjcx_cxXsgrcj.html?doType=query&gnmkdm=N305005")),
                            QStringLiteral("xnm=&xqm=&_search=false&queryModel.showCount=%1&"
                                           "queryModel.currentPage=%2")
                                .arg(pageSize)
                                .arg(page)
                                .toUtf8())
                      .body)
                  .object();
        QCOMPARE(answer.value(QStringLiteral("totalCount")).toInt(), count);
        QCOMPARE(answer.value(QStringLiteral("totalPage")).toInt(), int(pageSizes.size()));
        QCOMPARE(answer.value(QStringLiteral("currentPage")).toInt(), page);
        const QJsonArray items = answer.value(QStringLiteral("items")).toArray();
        QCOMPARE(items.size(), pageSizes.value(page - 1, 0));
        for (const QJsonValue &item : items) {
            for (const char *member : {"kcmc", "cj", "xf", "jd", "xnm", "xqm", "kcxzmc"})
                QVERIFY2(item.toObject().value(QLatin1String(member)).isString(), member);
            seen.insert(item.toObject().value(QStringLiteral("jxb_id")).toString());
        }
    }
    // The set drops repeated ids, so reaching the full count means that no grade appeared on two
    // pages and none was left out between them.
    QCOMPARE(seen.size(), count);
}

void TquSimTest::jwDataVariants_data()
{
    QTest::addColumn<QJsonObject>("jw");
    QTest::addColumn<int>("status");
    // Whether the answer holds "kbList" as a real list. Several broken variants still come with
    // status 200, so the status alone does not tell a usable timetable from a bad one.
    QTest::addColumn<bool>("timetable");

    QTest::newRow("plain") << QJsonObject {} << 200 << true;
    QTest::newRow("slow data") << QJsonObject {{QStringLiteral("hang"), QStringLiteral("delay")},
                                               {QStringLiteral("hangDelayMs"), 300}}
                               << 200 << true;
    QTest::newRow("slow pages and data")
        << QJsonObject {{QStringLiteral("hang"), QStringLiteral("delay")},
                        {QStringLiteral("hangDelayMs"), 300},
                        {QStringLiteral("hangScope"), QStringLiteral("all")}}
        << 200 << true;
    QTest::newRow("verification first")
        << QJsonObject {{QStringLiteral("verification"), true}} << 403 << false;
    QTest::newRow("truncated") << QJsonObject {{QStringLiteral("malformed"),
                                                QStringLiteral("truncated")}}
                               << 200 << false;
    // This variant differs from the truncated one: the member does not come as an array, so
    // checking its type is what catches it.
    QTest::newRow("lists as text")
        << QJsonObject {{QStringLiteral("malformed"), QStringLiteral("shape")}} << 200 << false;
    QTest::newRow("busy page") << QJsonObject {{QStringLiteral("malformed"),
                                                QStringLiteral("html")}}
                               << 200 << false;
}

void TquSimTest::jwDataVariants()
{
    QFETCH(QJsonObject, jw);
    QFETCH(int, status);
    QFETCH(bool, timetable);

    QCOMPARE(
        m_sim.controlPost(QStringLiteral("/control/scenario"), {{QStringLiteral("jw"), jw}}).status,
        200);
    Visitor visitor = jwVisitor();
    const QUrl data(QStringLiteral("https://jw.tqu.test/kbcx/xskbcx_cxXsgrkb.html?gnmkdm=N2151"));
    const TquSimProcess::SiteReply reply = visitor.open(data, "kzlx=ck");
    QCOMPARE(reply.status, status);
    // A body that does not parse, cut short or HTML, gives a null document and therefore an empty
    // object. The missing list then reads as "not an array" without a separate parse check.
    const QJsonObject answer = QJsonDocument::fromJson(reply.body).object();
    QCOMPARE(answer.value(QStringLiteral("kbList")).isArray(), timetable);
    if (!jw.contains(QStringLiteral("verification")))
        return;
    QVERIFY(visitor.open(QUrl(QStringLiteral("https://jw.tqu.test/kbcx/xskbcx_cxXskbcxIndex.html")))
                .text()
                .contains(QLatin1String("id=\"jwVerify\"")));
    QVERIFY(visitor
                .open(QUrl(QStringLiteral("https://jw.tqu.test/dx/verify.html")),
                      "moveLength=240&canvasLength=262")
                .text()
                .contains(QLatin1String("true")));
    // The same request that was refused with 403 now gives the list. The same visitor has to send
    // it, since the cookies it keeps are what link it to the solved check.
    QVERIFY(QJsonDocument::fromJson(visitor.open(data, "kzlx=ck").body)
                .object()
                .value(QStringLiteral("kbList"))
                .isArray());
}

void TquSimTest::expiredJwSessionShowsItsOwnLogin()
{
    Visitor visitor = jwVisitor();
    const QUrl menu(QStringLiteral("https://jw.tqu.test/xtgl/index_initMenu.html"));
    QCOMPARE(visitor.open(menu).status, 200);
    // Ends the sessions of the jw host alone. The visitor keeps its old cookies and goes on
    // sending them, just as a browser would after a timeout on the server.
    QCOMPARE(m_sim
                 .controlPost(QStringLiteral("/control/expire"),
                              {{QStringLiteral("host"), TquSimProcess::jwHost()}})
                 .status,
             200);

    const TquSimProcess::SiteReply expired = visitor.open(menu);
    QCOMPARE(expired.status, 302);
    QVERIFY(expired.location.path().contains(QLatin1String("login_slogin")));
    QVERIFY(visitor.open(expired.location).text().contains(QLatin1String("type=\"password\"")));

    // CAS still knows the user: a new ticket and hop give a working session again.
    const TquSimProcess::SiteReply renewed = visitor.open(casLoginUrl(jwService));
    QCOMPARE(renewed.status, 302);
    visitor.open(renewed.location);
    QCOMPARE(visitor.open(menu).status, 200);
}

void TquSimTest::messageTokenPlacement_data()
{
    QTest::addColumn<QString>("placement");
    QTest::addColumn<bool>("strip");

    QTest::newRow("query") << "query" << false;
    QTest::newRow("fragment") << "fragment" << false;
    QTest::newRow("query, wiped from the address bar") << "query" << true;
}

void TquSimTest::messageTokenPlacement()
{
    QFETCH(QString, placement);
    QFETCH(bool, strip);

    m_sim.controlPost(
        QStringLiteral("/control/scenario"),
        switches("msg",
                 {{QStringLiteral("token"), placement}, {QStringLiteral("stripToken"), strip}}));
    Visitor visitor(m_sim);
    const TquSimProcess::SiteReply hop
        = visitor.open(visitor.logIn(msgService, username, password).location);
    QCOMPARE(hop.status, 302);
    const QString carrier = placement == u"query" ? hop.location.query() : hop.location.fragment();
    // Takes what follows the last question mark, so a fragment such as "/list?JESSIONID=abc" gives
    // "JESSIONID=abc", and a plain query, which has no such mark, is used whole. The parameter is
    // spelled JESSIONID, unlike the JSESSIONID cookies elsewhere, and must be matched that way.
    const QString token = QUrlQuery(carrier.section(QLatin1Char('?'), -1))
                              .queryItemValue(QStringLiteral("JESSIONID"));
    QVERIFY2(!token.isEmpty(), qPrintable(hop.location.toString()));
    QVERIFY(!visitor.cookie(TquSimProcess::msgHost(), "SESSION").isEmpty());

    const QString app = visitor.open(hop.location).text();
    QCOMPARE(app.contains(QLatin1String("if (true) history.replaceState")), strip);
    const QUrl messages(QStringLiteral("https://msg.tqu.test/api/message/list"));
    // The SESSION cookie that the visitor already holds is not enough. The list opens once the
    // token from the address is added as "csid", which is set by hand here because the visitor
    // runs no scripts.
    QCOMPARE(visitor.open(messages).status, 401);
    const QByteArray cookies = "SESSION="
        + visitor.cookie(TquSimProcess::msgHost(), "SESSION").toUtf8() + "; csid=" + token.toUtf8();
    QCOMPARE(m_sim.site(messages, cookies).status, 200);
}

void TquSimTest::portalEntryVariants_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("location");

    QTest::newRow("stays") << "stay" << 200 << QString();
    QTest::newRow("back to the home page") << "home" << 302 << "https://portal.tqu.test/pc/index";
    QTest::newRow("off the list") << "offlist" << 302 << "https://evil.tqu.test/portal/emptyRoom";
}

void TquSimTest::portalEntryVariants()
{
    QFETCH(QString, entry);
    QFETCH(int, status);
    QFETCH(QString, location);

    m_sim.controlPost(QStringLiteral("/control/scenario"),
                      switches("portal", {{QStringLiteral("entry"), entry}}));
    Visitor visitor(m_sim);
    const TquSimProcess::SiteReply hop = visitor.open(
        visitor.logIn(QStringLiteral("https://portal.tqu.test/casLogin"), username, password)
            .location);
    // Whatever the entry switch says, login itself ends at the home page. The variants show up
    // only when the empty-room page is opened afterwards.
    QCOMPARE(hop.location.toString(), QStringLiteral("https://portal.tqu.test/pc/index"));
    for (const char *name : {"JSESSIONID", "route", "SF_cookie_5"})
        QVERIFY2(!visitor.cookie(TquSimProcess::portalHost(), name).isEmpty(), name);

    const TquSimProcess::SiteReply entered
        = visitor.open(QUrl(QStringLiteral("https://portal.tqu.test/pc/toEmptyRoom")));
    QCOMPARE(entered.status, status);
    if (status == 302) {
        QCOMPARE(entered.location.toString(), location);
        return;
    }
    // Two cookies of the session come from the page's script, not from the response.
    static const QRegularExpression scripted(
        QStringLiteral("document.cookie = 'zhqt_authorization=([^;]+);"));
    const QString authorization = scripted.match(entered.text()).captured(1);
    QVERIFY(!authorization.isEmpty());
    QVERIFY(entered.text().contains(QLatin1String("document.cookie = 'PORTAL-TOKEN=")));
    // Sends just the session cookie and the authorization taken from the script. PORTAL-TOKEN is
    // left out, and the list still answers 200.
    const QByteArray cookies
        = "JSESSIONID=" + visitor.cookie(TquSimProcess::portalHost(), "JSESSIONID").toUtf8()
        + "; zhqt_authorization=" + authorization.toUtf8();
    QCOMPARE(m_sim.site(QUrl(QStringLiteral("https://portal.tqu.test/api/emptyRoom/list")), cookies)
                 .status,
             200);
}

void TquSimTest::requestLogKeepsNamesOnly()
{
    Visitor visitor(m_sim);
    const QByteArray form
        = Visitor::loginForm(visitor.open(casLoginUrl(jwService)).text(), username, password);
    // Decoded fully, so that the search at the end looks for the encrypted password itself and not
    // for its percent-encoded form.
    const QString sent = QUrlQuery(QString::fromUtf8(form))
                             .queryItemValue(QStringLiteral("password"), QUrl::FullyDecoded);
    const TquSimProcess::SiteReply login = visitor.open(casLoginUrl(jwService), form);
    const QString ticket = QUrlQuery(login.location).queryItemValue(QStringLiteral("ticket"));
    // Redeems the ticket, which gives the visitor the jw JSESSIONID that is searched for in the
    // log below.
    visitor.open(login.location);
    m_sim.site(QUrl(QStringLiteral("https://evil.tqu.test/steal")));

    const QJsonArray log = m_sim.controlGet(QStringLiteral("/control/log"))
                               .json.value(QStringLiteral("requests"))
                               .toArray();
    int posts = 0;
    for (const QJsonValue &value : log) {
        const QJsonObject entry = value.toObject();
        if (entry.value(QStringLiteral("method")).toString() != u"POST"
            || entry.value(QStringLiteral("path")).toString() != u"/authserver/login")
            continue;
        ++posts;
        const QJsonArray form = entry.value(QStringLiteral("form")).toArray();
        QVERIFY(form.contains(QStringLiteral("username"))
                && form.contains(QStringLiteral("password"))
                && form.contains(QStringLiteral("execution")));
        QVERIFY(entry.value(QStringLiteral("cookies"))
                    .toArray()
                    .contains(QStringLiteral("JSESSIONID")));
        // Compares the whole array, so the login address must be logged with the parameter name
        // "service" and nothing else, least of all its value.
        QCOMPARE(entry.value(QStringLiteral("query")).toArray(),
                 QJsonArray {QStringLiteral("service")});
    }
    // Guards the loop above, which would check nothing if no login post had been logged. The count
    // of one also relies on the reset in init() clearing what earlier tests sent.
    QCOMPARE(posts, 1);
    const QJsonArray offList = m_sim.controlGet(QStringLiteral("/control/log?host=evil.tqu.test"))
                                   .json.value(QStringLiteral("requests"))
                                   .toArray();
    QCOMPARE(offList.size(), 1);
    QCOMPARE(offList.at(0).toObject().value(QStringLiteral("path")).toString(),
             QStringLiteral("/steal"));

    const QByteArray text = QJsonDocument(log).toJson();
    for (const QString &secret :
         {password, sent, ticket, visitor.cookie(TquSimProcess::casHost(), "CASTGC"),
          visitor.cookie(TquSimProcess::jwHost(), "JSESSIONID")}) {
        // Without this, a value that was never captured would go unnoticed as the cause: every
        // text contains the empty string, so the next check would fail with an empty message.
        QVERIFY(!secret.isEmpty());
        QVERIFY2(!text.contains(secret.toUtf8()), qPrintable(secret));
    }
    // The simulator's error output is searched as well, since a password could leak there without
    // ever appearing in the request log.
    QVERIFY(!m_sim.errors().contains(password));
}

// Starts the tests with a core application and no GUI, which is enough for the event loop that the
// network requests and the timed waits need.
QTEST_GUILESS_MAIN(TquSimTest)
#include "tqu_sim_test.moc"
