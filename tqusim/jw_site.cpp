#include "jw_site.h"

#include "campus.h"
#include "jw_data.h"

#include <QJsonArray>
#include <QJsonObject>

namespace zhixiu::tqusim {

namespace {

const QString sessionCookie = QStringLiteral("JSESSIONID");
const QString hopPath = QStringLiteral("/sso/jznewsixlogin");
const QString menuPath = QStringLiteral("/xtgl/index_initMenu.html");
const QString sloginPath = QStringLiteral("/xtgl/login_slogin.html");
const QString timetablePath = QStringLiteral("/kbcx/xskbcx_cxXskbcxIndex.html");
const QString timetableDataPath = QStringLiteral("/kbcx/xskbcx_cxXsgrkb.html");
const QString gradesPath = QStringLiteral("/cjcx/cjcx_cxDgXscj.html");
const QString gradesDataPath = QStringLiteral("/cjcx/cjcx_cxXsgrcj.html");

SiteReply notFound()
{
    return SiteReply::html(QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                                          "<title>404</title></head><body><h2>您访问的页面不存在"
                                          "</h2></body></html>"),
                           404);
}

// The number in a form or query value, or the fallback when it is missing or not a number.
int numberOr(const QString &text, int fallback)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok ? value : fallback;
}

} // namespace

JwSite::JwSite(Campus &campus)
    : m_campus(campus)
    , m_hop(campus, campus.hosts().jw)
{ }

SiteReply JwSite::handle(const SiteRequest &request)
{
    SiteReply reply = answer(request);
    Scenario &scenario = m_campus.scenario();
    const bool data = request.path == timetableDataPath || request.path == gradesDataPath
        || (request.path == gradesPath && request.queryValue(QStringLiteral("doType")) == u"query");
    if (!data && scenario.text("jw", "hangScope") != u"all")
        return reply;
    const QString hang = scenario.text("jw", "hang");
    if (hang == u"never") {
        reply.delivery = SiteReply::Delivery::Never;
    } else if (hang == u"delay") {
        reply.delivery = SiteReply::Delivery::Delayed;
        reply.delayMs = scenario.number("jw", "hangDelayMs");
    }
    return reply;
}

SiteReply JwSite::answer(const SiteRequest &request)
{
    const QString &path = request.path;
    if (path == hopPath)
        return hop(request);
    if (path == sloginPath) {
        const QString error = request.isPost()
            ? QStringLiteral("用户名或密码不正确，请使用统一身份认证登录")
            : QString();
        return SiteReply::html(
            page(QStringLiteral("jw_slogin"), {{QStringLiteral("error"), error}}));
    }
    const QString id = m_hop.sessionOf(request, sessionCookie);
    // The system's answer to any page without a session: its own login page.
    if (id.isEmpty())
        return SiteReply::redirect(sloginPath);
    SiteSession &session = *m_campus.session(m_campus.hosts().jw, id);
    if (path == QLatin1String("/") || path == menuPath) {
        const QString main = page(QStringLiteral("jw_menu"),
                                  {{QStringLiteral("offList"), m_campus.hosts().offList},
                                   {QStringLiteral("jw"), m_campus.hosts().jw},
                                   {QStringLiteral("dxUzz"), Campus::randomHex(12)},
                                   {QStringLiteral("dxVid"), Campus::randomHex(12)}});
        return frame(QStringLiteral("首页"), session, main);
    }
    if (path == QLatin1String("/xtgl/index_cxAreaFive.html"))
        return SiteReply::html(
            calendarFragment(term(), m_campus.scenario().text("jw", "calendar") == u"inputs"));
    if (path == timetablePath)
        return timetablePage(session);
    if (path == gradesPath && request.queryValue(QStringLiteral("doType")) != u"query")
        return frame(QStringLiteral("学生成绩查询"), session, page(QStringLiteral("jw_grades")),
                     needsVerification(session));
    if (path == timetableDataPath || path == gradesDataPath || path == gradesPath)
        return data(request, session);
    if (path == QLatin1String("/xsxy/xsxyqk_cxXsxyqkIndex.html"))
        return frame(QStringLiteral("学业情况查询"), session, page(QStringLiteral("jw_study")));
    if (path == QLatin1String("/dx/verify.html") && request.isPost())
        return verify(request, session);
    if (path == QLatin1String("/logout")) {
        m_campus.closeSession(m_campus.hosts().jw, id);
        SiteReply reply = SiteReply::redirect(sloginPath);
        reply.clearCookie(sessionCookie, "/");
        return reply;
    }
    return notFound();
}

SiteReply JwSite::hop(const SiteRequest &request)
{
    const SsoHop::Entry entry = m_hop.enter(
        request,
        SiteReply::html(
            QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>单点登录失败"
                           "</title></head><body><h2>单点登录失败</h2><p>票据无效或已使用，请重新"
                           "<a href=\"%1\">登录</a>。</p></body></html>")
                .arg(hopPath),
            403));
    if (!entry.user)
        return entry.instead;
    // A system that takes the ticket but keeps no session sends the student to its own login.
    if (m_campus.scenario().flag("jw", "sessionLost"))
        return SiteReply::redirect(sloginPath);
    const QString &user = *entry.user;
    SiteReply reply = SiteReply::redirect(menuPath);
    reply.setCookie(sessionCookie, m_campus.openSession(m_campus.hosts().jw, user),
                    "Path=/; HttpOnly");
    reply.setCookie(QStringLiteral("SF_cookie_1"), Campus::randomNumber(10000000), "Path=/");
    return reply;
}

SiteReply JwSite::frame(const QString &title, const SiteSession &session, const QString &main,
                        bool verification) const
{
    return SiteReply::html(
        page(QStringLiteral("jw_frame"),
             {{QStringLiteral("title"), title},
              {QStringLiteral("user"),
               QStringLiteral("%1（%2）").arg(student(session).name, session.username)},
              {QStringLiteral("number"), session.username},
              {QStringLiteral("main"), main},
              {QStringLiteral("overlay"),
               verification ? page(QStringLiteral("jw_verify")) : QString()}}));
}

SiteReply JwSite::timetablePage(const SiteSession &session) const
{
    const Term current = term();
    QString years;
    for (int year = current.year - 3; year <= current.year + 1; ++year)
        years += QStringLiteral("<option value=\"%1\"%2>%1-%3</option>")
                     .arg(year)
                     .arg(year == current.year ? QStringLiteral(" selected") : QString())
                     .arg(year + 1);
    const auto selected = [&](const char *code) {
        return current.code == QLatin1String(code) ? QStringLiteral(" selected") : QString();
    };
    const QString main = page(QStringLiteral("jw_timetable"),
                              {{QStringLiteral("years"), years},
                               {QStringLiteral("sel3"), selected("3")},
                               {QStringLiteral("sel12"), selected("12")},
                               {QStringLiteral("sel16"), selected("16")}});
    return frame(QStringLiteral("个人课表查询"), session, main, needsVerification(session));
}

SiteReply JwSite::data(const SiteRequest &request, SiteSession &session) const
{
    Scenario &scenario = m_campus.scenario();
    if (needsVerification(session))
        return SiteReply::json(
            QJsonDocument(
                QJsonObject {{QStringLiteral("code"), QStringLiteral("need_verify")},
                             {QStringLiteral("msg"), QStringLiteral("请完成安全验证后再试")}}),
            403);
    const auto value = [&](const QString &key) {
        return request.isPost() ? request.formValue(key) : request.queryValue(key);
    };
    const bool timetable = request.path == timetableDataPath;
    QJsonObject answer;
    if (timetable) {
        answer = timetableData(term(), numberOr(value(QStringLiteral("xnm")), term().year),
                               value(QStringLiteral("xqm")), student(session));
    } else {
        const int pageSize
            = qBound(1, numberOr(value(QStringLiteral("queryModel.showCount")), 15), 5000);
        const int pageNumber
            = qMax(1, numberOr(value(QStringLiteral("queryModel.currentPage")), 1));
        answer = gradesPage(scenario.number("jw", "gradeCount"), pageSize, pageNumber,
                            value(QStringLiteral("xnm")), value(QStringLiteral("xqm")),
                            student(session));
    }
    SiteReply reply = SiteReply::json(QJsonDocument(answer));
    const QString malformed = scenario.text("jw", "malformed");
    if (malformed == u"truncated") {
        reply.body.truncate(reply.body.size() / 2);
    } else if (malformed == u"shape") {
        // The lists the readers rely on come as texts.
        answer.insert(timetable ? QStringLiteral("kbList") : QStringLiteral("items"),
                      QStringLiteral("暂无数据"));
        reply = SiteReply::json(QJsonDocument(answer));
    } else if (malformed == u"html") {
        reply
            = SiteReply::html(QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
                                             "<title>系统提示</title></head><body>系统繁忙，请稍后"
                                             "再试</body></html>"));
    }
    return reply;
}

SiteReply JwSite::verify(const SiteRequest &request, SiteSession &session) const
{
    const double moved = request.formValue(QStringLiteral("moveLength")).toDouble();
    const double length = request.formValue(QStringLiteral("canvasLength")).toDouble();
    session.verified = length > 0 && moved / length >= 0.8;
    return SiteReply::json(
        QJsonDocument(QJsonObject {{QStringLiteral("success"), session.verified}}));
}

Term JwSite::term() const
{
    Scenario &scenario = m_campus.scenario();
    return Term {scenario.number("jw", "termYear"), scenario.text("jw", "termCode"),
                 QDate::fromString(scenario.text("jw", "weekOneMonday"), Qt::ISODate)};
}

Student JwSite::student(const SiteSession &session) const
{
    Account *account = m_campus.account(session.username);
    return Student {session.username, account ? account->displayName : QString()};
}

bool JwSite::needsVerification(const SiteSession &session) const
{
    return m_campus.scenario().flag("jw", "verification") && !session.verified;
}

} // namespace zhixiu::tqusim
