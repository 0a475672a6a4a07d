/*
 * Plays a campus portal with a home page, an empty-classroom page and the JSON API behind that
 * page. hop() opens the session and stores two random values in it, portalPage() passes them to
 * the page template, and rooms() expects one of them back as a cookie next to the session cookie.
 * A client that never loads a page therefore has the session but not what the API asks for. The
 * switch "portal.entry" decides whether the classroom address shows its page or redirects.
 */
#include "portal_site.h"

#include "campus.h"

#include <QJsonArray>
#include <QJsonObject>

namespace zhixiu::tqusim {

namespace {

const QString sessionCookie = QStringLiteral("JSESSIONID");
const QString hopPath = QStringLiteral("/casLogin");
const QString homePath = QStringLiteral("/pc/index");
const QString entryPath = QStringLiteral("/pc/toEmptyRoom");
const QString authorizationKey = QStringLiteral("authorization");

// Fills the four columns of the table built in portalPage(); the field names must match those
// rooms() writes. fetch() does not reject on a 401, so a refusal is parsed too: it has no "data",
// the joined rows are empty, and the message is shown in one cell across all four columns.
const char roomsScript[] = R"(<script>
fetch('/api/emptyRoom/list?campus=1&building=jxl1', { credentials: 'same-origin' })
  .then(function (response) { return response.json(); })
  .then(function (answer) {
    document.querySelector('#rooms tbody').innerHTML = (answer.data || []).map(function (r) {
      return '<tr><td>' + r.building + '</td><td>' + r.room + '</td><td>' + r.seats + '</td><td>' + r.free + '</td></tr>';
    }).join('') || '<tr><td colspan="4">' + answer.msg + '</td></tr>';
  });
</script>)";

} // namespace

PortalSite::PortalSite(Campus &campus)
    : m_campus(campus)
    , m_hop(campus, campus.hosts().portal)
{ }

SiteReply PortalSite::handle(const SiteRequest &request)
{
    if (request.path == hopPath)
        return hop(request);
    const QString session = m_hop.sessionOf(request, sessionCookie);
    // Answered before the redirect below, so the page's script can read a refusal as JSON where a
    // redirect would give it a sign-on page.
    if (request.path == QLatin1String("/api/emptyRoom/list"))
        return rooms(request, session);
    // From here on a session is required, even for unknown paths: without one they lead to the hop
    // and not to the 404.
    if (session.isEmpty())
        return SiteReply::redirect(hopPath);
    if (request.path == QLatin1String("/") || request.path == homePath)
        return portalPage(session, false);
    if (request.path == entryPath) {
        // "home" and "offlist" redirect; the default "stay" matches neither test and falls through
        // to the classroom page.
        const QString entry = m_campus.scenario().text("portal", "entry");
        if (entry == u"home")
            return SiteReply::redirect(homePath);
        if (entry == u"offlist")
            return SiteReply::redirect(
                QStringLiteral("https://%1/portal/emptyRoom").arg(m_campus.hosts().offList));
        return portalPage(session, true);
    }
    return SiteReply::html(QStringLiteral("<h2>404 页面不存在</h2>"), 404);
}

SiteReply PortalSite::hop(const SiteRequest &request)
{
    const SsoHop::Entry entry = m_hop.enter(
        request,
        SiteReply::html(QStringLiteral("<h2>登录失败</h2><p>票据无效，请重新登录。</p>"), 401));
    if (!entry.user)
        return entry.instead;
    const QString &user = *entry.user;
    const QString session = m_campus.openSession(m_campus.hosts().portal, user);
    // The reference points into the stored session, so both inserts change what portalPage() and
    // rooms() later look up by the session id.
    QHash<QString, QString> &values = m_campus.session(m_campus.hosts().portal, session)->values;
    values.insert(authorizationKey,
                  QStringLiteral("eyJhbGciOiJIUzI1NiJ9.%1").arg(Campus::randomHex(24)));
    values.insert(QStringLiteral("portalToken"), Campus::randomHex(16));
    // The two values just stored are not sent as cookies here; they reach the browser through the
    // page that the redirect leads to.
    SiteReply reply = SiteReply::redirect(homePath);
    reply.setCookie(sessionCookie, session, "Path=/; HttpOnly");
    reply.setCookie(QStringLiteral("route"), Campus::randomHex(16), "Path=/");
    reply.setCookie(QStringLiteral("SF_cookie_5"), Campus::randomNumber(20000000), "Path=/");
    return reply;
}

// Expects the id of an open session, since its values are read straight away; handle() calls it
// only after the test for an empty one.
SiteReply PortalSite::portalPage(const QString &session, bool emptyRooms) const
{
    const SiteSession *open = m_campus.session(m_campus.hosts().portal, session);
    const QString main = emptyRooms
        ? QStringLiteral("<h3>空闲教室查询</h3><table id=\"rooms\"><thead><tr><th>教学楼</th>"
                         "<th>教室</th><th>座位数</th><th>空闲节次</th></tr></thead><tbody>"
                         "</tbody></table>")
        : QStringLiteral("<h3>常用服务</h3><p><a href=\"%1\">空闲教室</a></p>").arg(entryPath);
    // page() escapes a value unless its placeholder is written "{{!key}}", so the template has to
    // use that form for "main" and "script", which carry markup. On the home page "script" is
    // empty.
    return SiteReply::html(page(
        QStringLiteral("portal_page"),
        {{QStringLiteral("title"),
          emptyRooms ? QStringLiteral("空闲教室") : QStringLiteral("首页")},
         {QStringLiteral("authorization"), open->values.value(authorizationKey)},
         {QStringLiteral("portalToken"), open->values.value(QStringLiteral("portalToken"))},
         {QStringLiteral("main"), main},
         {QStringLiteral("script"), emptyRooms ? QString::fromUtf8(roomsScript) : QString()}}));
}

SiteReply PortalSite::rooms(const SiteRequest &request, const QString &session) const
{
    const SiteSession *open = m_campus.session(m_campus.hosts().portal, session);
    // The session may be empty here, so it is tested before its values are read. The session
    // cookie alone is not enough: a missing "zhqt_authorization" reads as an empty string, which
    // never equals the stored value.
    if (!open
        || request.cookie(QStringLiteral("zhqt_authorization"))
            != open->values.value(authorizationKey))
        return SiteReply::json(QJsonDocument(QJsonObject {
                                   {QStringLiteral("code"), 401},
                                   {QStringLiteral("msg"), QStringLiteral("未登录或登录已过期")}}),
                               401);
    QJsonArray list;
    // The same four rooms are returned whatever campus or building the query names.
    const char *const rooms[] = {"101", "203", "305", "412"};
    for (const char *room : rooms)
        list.append(QJsonObject {{QStringLiteral("building"), QStringLiteral("第一教学楼")},
                                 {QStringLiteral("room"), QString::fromLatin1(room)},
                                 {QStringLiteral("seats"), 120},
                                 {QStringLiteral("free"), QStringLiteral("5-8节")}});
    return SiteReply::json(
        QJsonDocument(QJsonObject {{QStringLiteral("code"), 200},
                                   {QStringLiteral("msg"), QStringLiteral("成功")},
                                   {QStringLiteral("data"), list}}));
}

} // namespace zhixiu::tqusim
