#include "control_api.h"

#include "campus.h"
#include "request_log.h"
#include "site.h"

#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

namespace zhixiu::tqusim {

namespace {

using Method = QHttpServerRequest::Method;

QJsonObject error(const QString &text)
{
    return {{QStringLiteral("error"), text}};
}

const QJsonObject done {{QStringLiteral("ok"), true}};

// Whether the one Host field names this port on a loopback name. A page whose own host name
// has been pointed at 127.0.0.1 (DNS rebinding) sends its own name.
bool namesThisPort(const QHttpServerRequest &request, quint16 port)
{
    QByteArrayList hosts;
    for (const auto &[name, value] : request.headers()) {
        if (name.compare("host", Qt::CaseInsensitive) == 0)
            hosts << value;
    }
    if (hosts.size() != 1 || hosts.first().endsWith(':'))
        return false;
    const QUrl url(QStringLiteral("http://") + QString::fromLatin1(hosts.first()),
                   QUrl::StrictMode);
    static const QStringList loopback {QStringLiteral("127.0.0.1"), QStringLiteral("localhost"),
                                       QStringLiteral("::1")};
    return url.isValid() && url.userInfo().isEmpty() && url.path().isEmpty()
        && loopback.contains(url.host()) && (url.port() == -1 || url.port() == port);
}

} // namespace

ControlApi::ControlApi(Campus &campus, RequestLog &log, QObject *parent)
    : QAbstractHttpServer(parent)
    , m_campus(campus)
    , m_log(log)
{ }

quint16 ControlApi::listen(quint16 port)
{
    return listenOnLoopback(*this, new QTcpServer(this), port);
}

bool ControlApi::handleRequest(const QHttpServerRequest &request, QTcpSocket *socket)
{
    // The devserver's rules: only loopback names, and POST bodies only as JSON, which a page of
    // another origin cannot send without asking first.
    const bool json = request.value("Content-Type").split(';').constFirst().trimmed().toLower()
        == "application/json";
    const Answer reply = !namesThisPort(request, socket->localPort())
        ? Answer {421, error(QStringLiteral("only requests to a loopback name are answered"))}
        : request.method() == Method::Post && !json
        ? Answer {415, error(QStringLiteral("the body must be application/json"))}
        : answer(request);
    makeResponder(request, socket)
        .write(QJsonDocument(reply.body),
               static_cast<QHttpServerResponder::StatusCode>(reply.status));
    return true;
}

void ControlApi::missingHandler(const QHttpServerRequest &request, QTcpSocket *socket)
{
    makeResponder(request, socket)
        .write(QJsonDocument(error(QStringLiteral("no such control path"))),
               QHttpServerResponder::StatusCode::NotFound);
}

ControlApi::Answer ControlApi::answer(const QHttpServerRequest &request)
{
    const QString path = request.url().path();
    const bool post = request.method() == Method::Post;
    QJsonObject body;
    if (post && !request.body().isEmpty()) {
        const QJsonDocument document = QJsonDocument::fromJson(request.body());
        if (!document.isObject())
            return {400, error(QStringLiteral("the body must be a JSON object"))};
        body = document.object();
    }
    if (post && path == QLatin1String("/control/reset")) {
        m_campus.reset();
        m_log.clear();
        return {200, done};
    }
    if (path == QLatin1String("/control/accounts"))
        return post ? setAccount(body) : accounts();
    if (post && path == QLatin1String("/control/freeze"))
        return freeze(body);
    if (post && path == QLatin1String("/control/expire"))
        return expire(body);
    if (path == QLatin1String("/control/scenario")) {
        if (post) {
            const QString problem = m_campus.scenario().apply(body);
            if (!problem.isEmpty())
                return {400, error(problem)};
        }
        return {200, m_campus.scenario().toJson()};
    }
    if (!post && path == QLatin1String("/control/log")) {
        const QString host = request.query().queryItemValue(QStringLiteral("host"));
        return {200, {{QStringLiteral("requests"), m_log.toJson(host)}}};
    }
    if (post && path == QLatin1String("/control/log/clear")) {
        m_log.clear();
        return {200, done};
    }
    return {404, error(QStringLiteral("no such control path"))};
}

ControlApi::Answer ControlApi::accounts() const
{
    QJsonArray list;
    for (auto it = m_campus.accounts().begin(); it != m_campus.accounts().end(); ++it) {
        list.append(QJsonObject {{QStringLiteral("username"), it.key()},
                                 {QStringLiteral("name"), it->displayName},
                                 {QStringLiteral("failures"), it->failures},
                                 {QStringLiteral("frozen"), it->frozen}});
    }
    return {200, {{QStringLiteral("accounts"), list}}};
}

ControlApi::Answer ControlApi::setAccount(const QJsonObject &body)
{
    const QString username = body.value(QStringLiteral("username")).toString();
    const QString password = body.value(QStringLiteral("password")).toString();
    if (username.isEmpty() || password.isEmpty())
        return {400, error(QStringLiteral("an account needs a username and a password"))};
    m_campus.setAccount(username, password,
                        body.value(QStringLiteral("name")).toString(QStringLiteral("张同学")));
    return {200, done};
}

ControlApi::Answer ControlApi::freeze(const QJsonObject &body)
{
    Account *account = m_campus.account(body.value(QStringLiteral("username")).toString());
    if (!account)
        return {404, error(QStringLiteral("no such account"))};
    account->frozen = body.value(QStringLiteral("frozen")).toBool(true);
    if (!account->frozen)
        account->failures = 0;
    return {200, done};
}

ControlApi::Answer ControlApi::expire(const QJsonObject &body)
{
    const QString host = body.value(QStringLiteral("host")).toString();
    if (!m_campus.hosts().all().contains(host))
        return {400, error(QStringLiteral("not a host of this campus"))};
    m_campus.expire(host);
    return {200, done};
}

} // namespace zhixiu::tqusim
