/*
 * Plays a message platform behind single sign-on. hop() opens a session, stores a random token in
 * it and puts that token into the redirect address; handle() serves the app page to a browser with
 * a session, and messages() answers with data only when the token comes back as the "csid" cookie.
 * Session id and token are separate values, and the API needs both. The "msg" switches are read
 * while a request is handled, so a change takes effect without a restart.
 */
#include "msg_site.h"

#include "campus.h"

#include <QJsonArray>
#include <QJsonObject>

namespace zhixiu::tqusim {

namespace {

const QString sessionCookie = QStringLiteral("SESSION");
const QString hopPath = QStringLiteral("/cas/login");
const QString tokenKey = QStringLiteral("token");
const QString maintenancePath = QStringLiteral("/pc/maintenance.html");

QJsonObject message(const char *title, const char *sender, const char *time)
{
    return {{QStringLiteral("title"), QString::fromUtf8(title)},
            {QStringLiteral("sender"), QString::fromUtf8(sender)},
            {QStringLiteral("time"), QString::fromUtf8(time)},
            {QStringLiteral("read"), false}};
}

} // namespace

MsgSite::MsgSite(Campus &campus)
    : m_campus(campus)
    , m_hop(campus, campus.hosts().msg)
{ }

SiteReply MsgSite::handle(const SiteRequest &request)
{
    if (request.path == hopPath)
        return hop(request);
    // Served before the session check because hop() sends the browser here without a session in
    // mode "none"; below that check it would be redirected to the hop again.
    if (request.path == maintenancePath)
        return SiteReply::html(QStringLiteral("<h2>系统维护中</h2><p>请稍后再试。</p>"));
    const QString session = m_hop.sessionOf(request, sessionCookie);
    // The API comes before the redirect for an empty session, so a script gets a 401 as JSON and
    // not a redirect to the sign-on.
    if (request.path == QLatin1String("/api/message/list"))
        return messages(request, session);
    if (session.isEmpty())
        return SiteReply::redirect(hopPath);
    if (request.path == QLatin1String("/") || request.path == QLatin1String("/pc"))
        return SiteReply::redirect(QStringLiteral("/pc/"));
    if (request.path == QLatin1String("/pc/") || request.path == QLatin1String("/pc/index.html")) {
        const SiteSession *open = m_campus.session(m_campus.hosts().msg, session);
        const Account *account = m_campus.account(open->username);
        return SiteReply::html(
            page(QStringLiteral("msg_app"),
                 {{QStringLiteral("strip"),
                   m_campus.scenario().flag("msg", "stripToken") ? QStringLiteral("true")
                                                                 : QStringLiteral("false")},
                  {QStringLiteral("name"), account ? account->displayName : QString()}}));
    }
    return SiteReply::html(QStringLiteral("<h2>404 页面不存在</h2>"), 404);
}

SiteReply MsgSite::hop(const SiteRequest &request)
{
    const SsoHop::Entry entry = m_hop.enter(
        request,
        SiteReply::html(QStringLiteral("<h2>认证失败</h2><p>票据无效，请重新登录。</p>"), 401));
    // Without a user there is nothing to open a session for, and the reply that enter() chose goes
    // out unchanged.
    if (!entry.user)
        return entry.instead;
    const QString &user = *entry.user;
    const QString mode = m_campus.scenario().text("msg", "token");
    // A platform that is down for maintenance takes the ticket and gives no session at all.
    if (mode == u"none")
        return SiteReply::redirect(maintenancePath);
    const QString session = m_campus.openSession(m_campus.hosts().msg, user);
    // With token "ab12" the address becomes "/pc/?JESSIONID=ab12#/home", or
    // "/pc/#/home?JESSIONID=ab12" in mode "fragment". Browsers do not send a fragment to the
    // server, so in that mode only the page's script sees the token.
    const QString token = Campus::randomHex(16);
    m_campus.session(m_campus.hosts().msg, session)->values.insert(tokenKey, token);
    // The single-page app reads its session id from the address it is opened with.
    const QString location = mode == u"fragment"
        ? QStringLiteral("/pc/#/home?JESSIONID=%1").arg(token)
        : QStringLiteral("/pc/?JESSIONID=%1#/home").arg(token);
    SiteReply reply = SiteReply::redirect(location);
    reply.setCookie(sessionCookie, session, "Path=/; HttpOnly; SameSite=Lax");
    reply.setCookie(QStringLiteral("JSESSIONID"), Campus::randomHex(16).toUpper(),
                    "Path=/; HttpOnly");
    return reply;
}

SiteReply MsgSite::messages(const SiteRequest &request, const QString &session) const
{
    const SiteSession *open = m_campus.session(m_campus.hosts().msg, session);
    // handle() passes the session on even when it is empty, so the null test must come first. A
    // request without the cookie compares as an empty string and fails against the stored token.
    if (!open || request.cookie(QStringLiteral("csid")) != open->values.value(tokenKey))
        return SiteReply::json(
            QJsonDocument(
                QJsonObject {{QStringLiteral("code"), 401},
                             {QStringLiteral("msg"), QStringLiteral("登录已失效，请重新登录")}}),
            401);
    const QJsonArray list {
        message("关于2025-2026学年第一学期期末考试安排的通知", "教务处", "2025-12-10 09:30"),
        message("图书馆寒假开放时间安排", "图书馆", "2025-12-08 16:02"),
        message("校园网夜间维护公告", "信息化建设与管理中心", "2025-12-05 18:45"),
    };
    // "unread" can be the list size because message() marks each entry as unread.
    return SiteReply::json(QJsonDocument(QJsonObject {
        {QStringLiteral("code"), 200},
        {QStringLiteral("msg"), QStringLiteral("操作成功")},
        {QStringLiteral("data"),
         QJsonObject {{QStringLiteral("list"), list}, {QStringLiteral("unread"), list.size()}}}}));
}

} // namespace zhixiu::tqusim
