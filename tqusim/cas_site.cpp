#include "cas_site.h"

#include "campus.h"

#include <QDateTime>
#include <QJsonObject>

namespace zhixiu::tqusim {

namespace {

const QString sessionCookie = QStringLiteral("JSESSIONID");
const QString grantingCookie = QStringLiteral("CASTGC");
const QString loginPath = QStringLiteral("/authserver/login");
const QString reAuthPath = QStringLiteral("/authserver/reAuthCheck/reAuthLoginView.do");
const QString frozenText = QStringLiteral("账号已被冻结，请稍后再试或联系管理员");

QString formAction(const QString &service)
{
    return service.isEmpty() ? loginPath
                             : withQuery(QUrl(loginPath), QStringLiteral("service"), service);
}

SiteReply message(const QString &title, const QString &text, int status = 200)
{
    return SiteReply::html(
        page(QStringLiteral("cas_message"),
             {{QStringLiteral("title"), title}, {QStringLiteral("message"), text}}),
        status);
}

} // namespace

SiteReply CasSite::handle(const SiteRequest &request)
{
    const QString &path = request.path;
    if (path == loginPath || path == loginPath + QLatin1Char('/'))
        return request.isPost() ? submitLogin(request) : showLogin(request);
    if (path == QLatin1String("/authserver/getCaptcha.htl"))
        return captchaImage();
    if (path == QLatin1String("/authserver/sliderVerify.do") && request.isPost())
        return sliderVerify(request);
    if (path.startsWith(QLatin1String("/authserver/reAuthCheck/"))
        || path == QLatin1String("/authserver/dynamicCode/getDynamicCode.htl"))
        return secondFactor(request);
    if (path == QLatin1String("/authserver/logout"))
        return logout(request);
    if (path == QLatin1String("/authserver/serviceValidate")
        || path == QLatin1String("/authserver/p3/serviceValidate"))
        return serviceValidate(request);
    if (path == QLatin1String("/authserver/index.do")) {
        if (const auto user = m_campus.grantedUser(request.cookie(grantingCookie)))
            return message(QStringLiteral("登录成功"),
                           QStringLiteral("您已登录统一身份认证（%1）。").arg(*user));
        return SiteReply::redirect(loginPath);
    }
    return message(QStringLiteral("页面不存在"), QStringLiteral("您访问的页面不存在。"), 404);
}

QString CasSite::decryptPassword(const QString &encrypted, const QString &salt)
{
    QByteArray bytes = QByteArray::fromBase64(encrypted.toLatin1());
    const QByteArray key = salt.toUtf8();
    if (bytes.size() < 8 || key.isEmpty())
        return {};
    for (qsizetype i = 0; i < bytes.size(); ++i)
        bytes[i] = char(bytes.at(i) ^ key.at(i % key.size()));
    return QString::fromUtf8(bytes.mid(8));
}

SiteSession &CasSite::browserSession(const SiteRequest &request, SiteReply &reply)
{
    if (SiteSession *session
        = m_campus.session(m_campus.hosts().cas, request.cookie(sessionCookie)))
        return *session;
    const QString id = m_campus.openSession(m_campus.hosts().cas, QString());
    reply.setCookie(sessionCookie, id, "Path=/authserver; HttpOnly");
    if (request.cookie(QStringLiteral("route")).isEmpty())
        reply.setCookie(QStringLiteral("route"), Campus::randomHex(16), "Path=/");
    return *m_campus.session(m_campus.hosts().cas, id);
}

SiteReply CasSite::showLogin(const SiteRequest &request)
{
    const QString service = request.queryValue(QStringLiteral("service"));
    const QString grant = request.cookie(grantingCookie);
    if (m_campus.grantedUser(grant) && request.queryValue(QStringLiteral("renew")) != u"true") {
        if (service.isEmpty())
            return SiteReply::redirect(QStringLiteral("/authserver/index.do"));
        return SiteReply::redirect(withQuery(QUrl(service), QStringLiteral("ticket"),
                                             m_campus.issueServiceTicket(grant, service)));
    }
    SiteReply reply;
    SiteSession &session = browserSession(request, reply);
    return loginForm(request, reply, session, QString());
}

SiteReply CasSite::loginForm(const SiteRequest &request, const SiteReply &reply,
                             SiteSession &session, const QString &error, int status)
{
    Scenario &scenario = m_campus.scenario();
    const QString captchaMode = scenario.text("cas", "captcha");
    const bool captcha = captchaMode == u"always"
        || (captchaMode == u"after_failure"
            && session.values.value(QStringLiteral("failures")).toInt() > 0);
    session.values.insert(QStringLiteral("captcha"), captcha ? QStringLiteral("1") : QString());
    session.values.insert(
        QStringLiteral("execution"),
        QStringLiteral("e%1s1_%2").arg(Campus::randomHex(2), Campus::randomHex(24)));
    session.values.insert(QStringLiteral("lt"),
                          QStringLiteral("LT-%1-tpl").arg(Campus::randomHex(10)));
    session.values.insert(QStringLiteral("salt"), Campus::randomHex(8));
    session.values.remove(QStringLiteral("sign"));

    const QString form = page(
        QStringLiteral("cas_form"),
        {{QStringLiteral("action"), formAction(request.queryValue(QStringLiteral("service")))},
         {QStringLiteral("slider"),
          scenario.flag("cas", "slider") ? QStringLiteral("1") : QStringLiteral("0")},
         {QStringLiteral("username"),
          request.isPost() ? request.formValue(QStringLiteral("username")) : QString()},
         {QStringLiteral("salt"), session.values.value(QStringLiteral("salt"))},
         {QStringLiteral("execution"), session.values.value(QStringLiteral("execution"))},
         {QStringLiteral("lt"), session.values.value(QStringLiteral("lt"))},
         {QStringLiteral("captcha"),
          captcha ? page(
              QStringLiteral("cas_captcha"),
              {{QStringLiteral("stamp"), QString::number(QDateTime::currentMSecsSinceEpoch())}})
                  : QString()}});
    const int lateMs = scenario.number("cas", "lateFormMs");
    // A form that the page's script puts in place only after a while.
    const QString content = lateMs <= 0
        ? form
        : QStringLiteral("<div class=\"loading\" id=\"formLoading\">正在加载登录组件…</div>"
                         "<template id=\"loginTpl\" data-delay=\"%1\">%2</template>")
              .arg(lateMs)
              .arg(form);
    SiteReply answer = SiteReply::html(
        page(QStringLiteral("cas_login"),
             {{QStringLiteral("error"), error}, {QStringLiteral("content"), content}}),
        status);
    answer.headers = reply.headers;
    return answer;
}

SiteReply CasSite::refuse(const SiteRequest &request, const SiteReply &reply, SiteSession &session,
                          const QString &error)
{
    return loginForm(request, reply, session, error,
                     m_campus.scenario().number("cas", "failureStatus"));
}

SiteReply CasSite::submitLogin(const SiteRequest &request)
{
    SiteReply reply;
    SiteSession &session = browserSession(request, reply);
    QHash<QString, QString> &flow = session.values;
    const QString execution = flow.value(QStringLiteral("execution"));
    if (execution.isEmpty() || request.formValue(QStringLiteral("execution")) != execution)
        return refuse(request, reply, session, QStringLiteral("登录页面已过期，请刷新后重新登录"));
    const QString captcha = flow.value(QStringLiteral("captcha"));
    const QString sign = flow.value(QStringLiteral("sign"));
    flow.remove(QStringLiteral("execution"));

    Scenario &scenario = m_campus.scenario();
    const QString username = request.formValue(QStringLiteral("username")).trimmed();
    Account *account = m_campus.account(username);
    if (account && account->frozen)
        return refuse(request, reply, session, frozenText);
    const auto countFailure = [&] {
        flow.insert(QStringLiteral("failures"),
                    QString::number(flow.value(QStringLiteral("failures")).toInt() + 1));
    };
    if (!captcha.isEmpty()
        && request.formValue(QStringLiteral("captcha"))
                .trimmed()
                .compare(scenario.text("cas", "captchaAnswer"), Qt::CaseInsensitive)
            != 0) {
        countFailure();
        return refuse(request, reply, session, QStringLiteral("验证码错误，请重新输入"));
    }
    if (scenario.flag("cas", "slider")
        && (sign.isEmpty() || request.formValue(QStringLiteral("sign")) != sign))
        return refuse(request, reply, session, QStringLiteral("请先完成滑块验证"));

    const QString password = decryptPassword(request.formValue(QStringLiteral("password")),
                                             flow.value(QStringLiteral("salt")));
    if (!account || password.isEmpty() || password != account->password) {
        countFailure();
        if (!account)
            return refuse(request, reply, session, scenario.text("cas", "errorText"));
        ++account->failures;
        const int freezeAfter = scenario.number("cas", "freezeAfter");
        if (freezeAfter > 0 && account->failures >= freezeAfter) {
            account->frozen = true;
            return refuse(request, reply, session, frozenText);
        }
        return refuse(request, reply, session, scenario.text("cas", "errorText"));
    }
    account->failures = 0;
    flow.remove(QStringLiteral("failures"));
    const QString service = request.queryValue(QStringLiteral("service"));
    if (scenario.flag("cas", "secondFactor")) {
        flow.insert(QStringLiteral("pendingUser"), username);
        flow.insert(QStringLiteral("service"), service);
        SiteReply next = SiteReply::redirect(
            service.isEmpty() ? reAuthPath
                              : withQuery(QUrl(reAuthPath), QStringLiteral("service"), service));
        next.headers += reply.headers;
        return next;
    }
    return grantLogin(reply, username, service);
}

SiteReply CasSite::grantLogin(SiteReply reply, const QString &username, const QString &service)
{
    const QString grant = m_campus.grant(username);
    SiteReply next = SiteReply::redirect(
        service.isEmpty() ? QStringLiteral("/authserver/index.do")
                          : withQuery(QUrl(service), QStringLiteral("ticket"),
                                      m_campus.issueServiceTicket(grant, service)));
    next.headers += reply.headers;
    next.setCookie(grantingCookie, grant, "Path=/authserver/; HttpOnly");
    return next;
}

SiteReply CasSite::sliderVerify(const SiteRequest &request)
{
    SiteReply reply;
    SiteSession &session = browserSession(request, reply);
    const double moved = request.formValue(QStringLiteral("moveLength")).toDouble();
    const double length = request.formValue(QStringLiteral("canvasLength")).toDouble();
    QJsonObject answer {{QStringLiteral("errorCode"), 0},
                        {QStringLiteral("errorMsg"), QStringLiteral("验证失败")}};
    if (length > 0 && moved / length >= 0.8) {
        const QString sign = Campus::randomHex(16);
        session.values.insert(QStringLiteral("sign"), sign);
        answer = {{QStringLiteral("errorCode"), 1},
                  {QStringLiteral("errorMsg"), QStringLiteral("success")},
                  {QStringLiteral("sign"), sign}};
    }
    SiteReply json = SiteReply::json(QJsonDocument(answer));
    json.headers = reply.headers;
    return json;
}

SiteReply CasSite::secondFactor(const SiteRequest &request)
{
    SiteReply reply;
    SiteSession &session = browserSession(request, reply);
    const QString username = session.values.value(QStringLiteral("pendingUser"));
    if (username.isEmpty())
        return SiteReply::redirect(loginPath);
    if (request.path.endsWith(QLatin1String("getDynamicCode.htl")))
        return SiteReply::json(
            QJsonDocument(QJsonObject {{QStringLiteral("res"), QStringLiteral("success")},
                                       {QStringLiteral("mobile"), QStringLiteral("138****6721")}}));
    const QString service = session.values.value(QStringLiteral("service"));
    QString error;
    if (request.isPost() && request.path.endsWith(QLatin1String("reAuthSubmit.do"))) {
        if (request.formValue(QStringLiteral("dynamicCode")).trimmed()
            == m_campus.scenario().text("cas", "secondFactorCode")) {
            session.values.remove(QStringLiteral("pendingUser"));
            return grantLogin(reply, username, service);
        }
        error = QStringLiteral("动态码错误，请重新输入");
    }
    return SiteReply::html(
        page(QStringLiteral("cas_reauth"),
             {{QStringLiteral("service"), service}, {QStringLiteral("error"), error}}),
        error.isEmpty() ? 200 : m_campus.scenario().number("cas", "failureStatus"));
}

SiteReply CasSite::logout(const SiteRequest &request)
{
    m_campus.revokeGrant(request.cookie(grantingCookie));
    const QString service = request.queryValue(QStringLiteral("service"));
    SiteReply reply = service.isEmpty()
        ? message(QStringLiteral("注销成功"), QStringLiteral("您已安全退出统一身份认证。"))
        : SiteReply::redirect(QUrl(service));
    reply.clearCookie(grantingCookie, "/authserver/");
    return reply;
}

SiteReply CasSite::serviceValidate(const SiteRequest &request)
{
    const std::optional<QString> user
        = m_campus.redeem(request.queryValue(QStringLiteral("ticket")),
                          request.queryValue(QStringLiteral("service")));
    SiteReply reply;
    reply.contentType = "application/xml;charset=UTF-8";
    const QString body = user
        ? QStringLiteral("<cas:serviceResponse xmlns:cas=\"http://www.yale.edu/tp/cas\">"
                         "<cas:authenticationSuccess><cas:user>%1</cas:user>"
                         "</cas:authenticationSuccess></cas:serviceResponse>")
              .arg(user->toHtmlEscaped())
        : QStringLiteral("<cas:serviceResponse xmlns:cas=\"http://www.yale.edu/tp/cas\">"
                         "<cas:authenticationFailure code=\"INVALID_TICKET\">未能够识别出目标票根"
                         "</cas:authenticationFailure></cas:serviceResponse>");
    reply.body = body.toUtf8();
    return reply;
}

SiteReply CasSite::captchaImage() const
{
    const QString answer = m_campus.scenario().text("cas", "captchaAnswer").toHtmlEscaped();
    SiteReply reply;
    reply.contentType = "image/svg+xml";
    reply.headers.append(qMakePair(QByteArray("Cache-Control"), QByteArray("no-store")));
    reply.body
        = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"96\" "
                         "height=\"40\"><rect width=\"96\" height=\"40\" fill=\"#f3f1e8\"/>"
                         "<path d=\"M0 28 C30 5 60 40 96 12\" stroke=\"#8a9\" fill=\"none\"/>"
                         "<text x=\"12\" y=\"29\" font-size=\"22\" font-family=\"monospace\" "
                         "fill=\"#264\" transform=\"rotate(-4 48 20)\">%1</text></svg>")
              .arg(answer)
              .toUtf8();
    return reply;
}

} // namespace zhixiu::tqusim
