/*
 * Decides which proxy, if any, each network connection uses, and stores, restores and tests the
 * user's choice. Qt asks a SettingsProxyFactory, which passes its own copy of the settings to
 * proxiesFor; that sends loopback and no_proxy hosts direct before it looks at the explicit proxy
 * or the system's. The choice lives in the preferences and the password in the secure store, so
 * restoring applies the settings without the password first and again once it is read. Saving only
 * stores: new settings take effect through applyProxySettings.
 */
#include "service/network_proxy.h"

#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "service/errors.h"
#include "service/http_exchange.h"
#include "service/log.h"

#include <QHostAddress>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QRegularExpression>

#include <stdexcept>

namespace zhixiu {

namespace {

// These names are the stored format: renaming one loses the value users have saved under it.
// passwordKey is used with the secure store, the others with the preferences.
const QString modeKey = QStringLiteral("zhixiu.proxy.mode");
const QString hostKey = QStringLiteral("zhixiu.proxy.host");
const QString portKey = QStringLiteral("zhixiu.proxy.port");
const QString userKey = QStringLiteral("zhixiu.proxy.user");
const QString passwordKey = QStringLiteral("zhixiu.proxy.password");

struct ModeName
{
    ProxyMode mode;
    const char *stored;
};

// Used in both directions, for reading and for saving, so a new mode needs a row here or it is
// saved as an empty name.
constexpr ModeName modeNames[] = {{ProxyMode::System, "system"},
                                  {ProxyMode::None, "none"},
                                  {ProxyMode::Http, "http"},
                                  {ProxyMode::Socks5, "socks5"}};

// The modes that need a host and port of their own, and the only ones for which a password is read
// or kept.
bool explicitProxy(ProxyMode mode)
{
    return mode == ProxyMode::Http || mode == ProxyMode::Socks5;
}

// Brings a host to one form for comparison: " LocalHost. " becomes "localhost" and "[::1]" becomes
// "::1". The result may be empty.
QString normalHost(QString host)
{
    host = host.trimmed().toLower();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    while (host.endsWith(QLatin1Char('.')))
        host.chop(1);
    return host;
}

bool loopbackHost(const QString &host)
{
    if (host == QLatin1String("localhost") || host.endsWith(QLatin1String(".localhost")))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// The first of the variables that is set and not empty.
QString environment(std::initializer_list<const char *> names)
{
    for (const char *name : names) {
        const QString value = qEnvironmentVariable(name).trimmed();
        if (!value.isEmpty())
            return value;
    }
    return {};
}

// A proxy variable's value: "[scheme://][user[:password]@]host[:port]"; http unless a SOCKS
// scheme is named. None for schemes Qt cannot speak to a proxy.
std::optional<QNetworkProxy> proxyFromVariable(const QString &value)
{
    const QUrl url = QUrl::fromUserInput(
        value.contains(QLatin1String("://")) ? value : QStringLiteral("http://") + value);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    QNetworkProxy::ProxyType type = QNetworkProxy::HttpProxy;
    if (scheme.startsWith(QLatin1String("socks")))
        type = QNetworkProxy::Socks5Proxy;
    else if (scheme != QLatin1String("http"))
        return std::nullopt;
    return QNetworkProxy(type, url.host(), quint16(url.port(1080)), url.userName(), url.password());
}

QList<QNetworkProxy> systemProxies(const QNetworkProxyQuery &query)
{
    // The variable made for the protocol wins over all_proxy, and a lowercase name over its
    // uppercase form. Web socket tags share the variables of their HTTP counterparts.
    const QString tag = query.protocolTag().toLower();
    QString value;
    if (tag == QLatin1String("https") || tag == QLatin1String("wss"))
        value = environment({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    else if (tag == QLatin1String("http") || tag == QLatin1String("ws"))
        value = environment({"http_proxy", "all_proxy", "ALL_PROXY"});
    else
        value = environment({"all_proxy", "ALL_PROXY", "https_proxy", "HTTPS_PROXY", "http_proxy"});
    if (!value.isEmpty()) {
        if (const std::optional<QNetworkProxy> proxy = proxyFromVariable(value))
            return {*proxy};
        return {QNetworkProxy(QNetworkProxy::NoProxy)};
    }
    // No variable: the desktop's own settings.
    QList<QNetworkProxy> desktop = QNetworkProxyFactory::systemProxyForQuery(query);
    // Qt expects at least one entry from a proxy query, so an empty answer becomes an explicit
    // direct connection.
    if (desktop.isEmpty())
        desktop << QNetworkProxy(QNetworkProxy::NoProxy);
    return desktop;
}

// Keeps its own copy of the settings and never changes it, so queries from several threads need no
// lock. Changed settings need a new factory.
class SettingsProxyFactory : public QNetworkProxyFactory
{
public:
    explicit SettingsProxyFactory(ProxySettings settings)
        : m_settings(std::move(settings))
    { }

    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override
    {
        return proxiesFor(m_settings, query);
    }

private:
    ProxySettings m_settings;
};

// The settings the process-wide factory follows; Qt asks it from other threads too.
QMutex appliedLock;
// A copy kept for appliedProxySettings; the factory answers from its own. Access it only with
// appliedLock held.
ProxySettings applied;

} // namespace

// The texts stand in the same order as the rows of modeNames; keep the two in step.
const QStringList &proxyModeTexts()
{
    static const QStringList texts {QStringLiteral("跟随系统"), QStringLiteral("不使用代理"),
                                    QStringLiteral("HTTP 代理"), QStringLiteral("SOCKS5 代理")};
    return texts;
}

// Returns the text to show for the first problem, or none when the settings can be used. Modes
// without a host of their own pass whatever the other fields hold.
std::optional<QString> proxySettingsProblem(const ProxySettings &settings)
{
    if (!explicitProxy(settings.mode))
        return std::nullopt;
    if (normalHost(settings.host).isEmpty() || settings.host.contains(QLatin1Char('/'))
        || settings.host.trimmed().contains(QLatin1Char(' ')))
        return QStringLiteral("请填写代理服务器的地址");
    // proxiesFor narrows the port to 16 bits, where 65536 would turn into 0.
    if (settings.port < 1 || settings.port > 65535)
        return QStringLiteral("代理端口应为 1 到 65535 之间的数字");
    return std::nullopt;
}

QString proxyLoginText()
{
    return QStringLiteral("代理需要登录");
}

// Tells whether a no_proxy list exempts this host and port. Entries are tried in turn and the
// first match decides; one that does not match or cannot be read is passed over. Host names are
// never resolved, so address and subnet entries match only a host given as an address.
bool bypassesProxy(const QString &noProxy, const QString &rawHost, int port)
{
    const QString host = normalHost(rawHost);
    if (host.isEmpty())
        return false;
    const QHostAddress address(host);
    static const QRegularExpression separators(QStringLiteral("[,\\s]+"));
    for (QString entry : noProxy.split(separators, Qt::SkipEmptyParts)) {
        entry = entry.toLower();
        if (entry == QLatin1String("*"))
            return true;
        // An optional ":port" after a name, an IPv4 address or a bracketed IPv6 address.
        const qsizetype colon = entry.lastIndexOf(QLatin1Char(':'));
        const bool bracketed = entry.startsWith(QLatin1Char('['));
        // One colon marks a port, but a bare IPv6 address has several, so there only a colon after
        // the bracket counts: "[::1]:443" has a port, "[::1]" and "::1" have none.
        if (colon > 0
            && (bracketed ? colon > entry.indexOf(QLatin1Char(']'))
                          : entry.count(QLatin1Char(':')) == 1)) {
            bool ok = false;
            const int entryPort = entry.mid(colon + 1).toInt(&ok);
            // An entry with a port exempts only that port: "example.com:8443" does nothing for a
            // request to 443.
            if (!ok || entryPort != port)
                continue;
            entry = entry.left(colon);
        }
        entry = normalHost(entry);
        if (entry.contains(QLatin1Char('/'))) {
            const auto subnet = QHostAddress::parseSubnet(entry);
            if (!address.isNull() && !subnet.first.isNull()
                && address.isInSubnet(subnet.first, subnet.second))
                return true;
            continue;
        }
        const QHostAddress entryAddress(entry);
        if (!entryAddress.isNull()) {
            // The tolerant comparison lets an IPv4 entry also match the same address written in
            // its IPv6-mapped form.
            if (entryAddress.isEqual(address, QHostAddress::TolerantConversion))
                return true;
            continue;
        }
        if (entry.startsWith(QLatin1String("*.")))
            entry.remove(0, 2);
        else if (entry.startsWith(QLatin1Char('.')))
            entry.remove(0, 1);
        // The added dot keeps the match on whole labels: "example.com" covers api.example.com but
        // not myexample.com. As the leading "*." or "." is gone by now, those forms cover the bare
        // domain too.
        if (!entry.isEmpty() && (host == entry || host.endsWith(QLatin1Char('.') + entry)))
            return true;
    }
    return false;
}

QList<QNetworkProxy> proxiesFor(const ProxySettings &settings, const QNetworkProxyQuery &query)
{
    const QNetworkProxy direct(QNetworkProxy::NoProxy);
    // Only outgoing connections are carried: a listening socket stays on this machine.
    const bool outgoing = query.queryType() == QNetworkProxyQuery::TcpSocket
        || query.queryType() == QNetworkProxyQuery::UrlRequest;
    if (settings.mode == ProxyMode::None || !outgoing)
        return {direct};
    // These exemptions hold in the explicit modes as well as in the system mode. A query without a
    // host name skips them and goes by the mode alone.
    const QString host = normalHost(query.peerHostName());
    if (!host.isEmpty()
        && (loopbackHost(host)
            || bypassesProxy(environment({"no_proxy", "NO_PROXY"}), host, query.peerPort())))
        return {direct};
    switch (settings.mode) {
    case ProxyMode::Http:
    case ProxyMode::Socks5: {
        const auto type = settings.mode == ProxyMode::Http ? QNetworkProxy::HttpProxy
                                                           : QNetworkProxy::Socks5Proxy;
        return {QNetworkProxy(type, settings.host.trimmed(), quint16(settings.port), settings.user,
                              settings.password)};
    }
    case ProxyMode::System:
        return systemProxies(query);
    case ProxyMode::None:
        break;
    }
    return {direct};
}

// Reads only the preferences, so the password stays unset; loadProxySettings adds it. An unknown
// mode name leaves the mode at its default.
ProxySettings storedProxySettings(const platform::Preferences &preferences)
{
    ProxySettings settings;
    const QString stored = preferences.string(modeKey).value_or(QString());
    for (const ModeName &name : modeNames)
        if (stored == QLatin1String(name.stored))
            settings.mode = name.mode;
    settings.host = preferences.string(hostKey).value_or(QString());
    const qint64 port = preferences.integer(portKey).value_or(0);
    // A port out of range, such as 70000, becomes 0, which proxySettingsProblem rejects for an
    // explicit proxy.
    settings.port = port >= 1 && port <= 65535 ? int(port) : 0;
    settings.user = preferences.string(userKey).value_or(QString());
    return settings;
}

// The pointers are taken by value so that both stores outlive the suspension. The secure store is
// asked only when an explicit proxy has a user name; a missing password reads as empty.
QCoro::Task<ProxySettings> loadProxySettings(std::shared_ptr<platform::Preferences> preferences,
                                             std::shared_ptr<platform::SecureStore> secureStore)
{
    ProxySettings settings = storedProxySettings(*preferences);
    if (explicitProxy(settings.mode) && !settings.user.isEmpty())
        settings.password = (co_await secureStore->read(passwordKey)).value_or(QString());
    co_return settings;
}

// Does not check the settings; proxySettingsProblem does that. A mode without an explicit proxy,
// an empty user or an empty password removes the stored password.
QCoro::Task<void> saveProxySettings(std::shared_ptr<platform::Preferences> preferences,
                                    std::shared_ptr<platform::SecureStore> secureStore,
                                    ProxySettings settings)
{
    // The password first: a refused secret leaves the stored choice as it was.
    if (explicitProxy(settings.mode) && !settings.user.isEmpty() && !settings.password.isEmpty())
        co_await secureStore->write(passwordKey, settings.password);
    else
        co_await secureStore->remove(passwordKey);
    QString mode;
    for (const ModeName &name : modeNames)
        if (name.mode == settings.mode)
            mode = QLatin1String(name.stored);
    // Stops at the first write that is refused, and the caller learns of it through the exception
    // below.
    const bool written = preferences->setString(modeKey, mode)
        && preferences->setString(hostKey, settings.host.trimmed())
        && preferences->setInteger(portKey, settings.port)
        && preferences->setString(userKey, settings.user);
    if (!written)
        throw std::runtime_error("proxy preferences not written");
}

void applyProxySettings(const ProxySettings &settings)
{
    {
        const QMutexLocker locker(&appliedLock);
        applied = settings;
    }
    // Qt owns the factory and deletes the one it replaces.
    QNetworkProxyFactory::setApplicationProxyFactory(new SettingsProxyFactory(settings));
}

ProxySettings appliedProxySettings()
{
    const QMutexLocker locker(&appliedLock);
    return applied;
}

// Applies the choice without its password at once, so that requests made during the secure store's
// read already follow the chosen mode. If that read fails, the failure is logged and those
// settings stay in force.
QCoro::Task<void> restoreProxySettings(std::shared_ptr<platform::Preferences> preferences,
                                       std::shared_ptr<platform::SecureStore> secureStore)
{
    const ProxySettings stored = storedProxySettings(*preferences);
    applyProxySettings(stored);
    try {
        const ProxySettings loaded = co_await loadProxySettings(preferences, secureStore);
        // A choice saved meanwhile is newer than the one read here.
        if (loaded != stored && appliedProxySettings() == stored)
            applyProxySettings(loaded);
    } catch (...) {
        qCWarning(lcService) << "proxy password not read:" << currentErrorKind();
    }
}

// Tries settings without applying them and returns a text to show in every outcome it handles: a
// problem in the settings, a status outside 200 to 299, a ServiceError or success.
QCoro::Task<QString> testProxy(ProxySettings settings, QUrl base, std::chrono::milliseconds limit)
{
    if (const std::optional<QString> problem = proxySettingsProblem(settings))
        co_return *problem;
    QNetworkAccessManager http;
    // The manager owns this factory and asks it instead of the process-wide one, so other requests
    // keep their proxy during the test.
    http.setProxyFactory(new SettingsProxyFactory(settings));
    // Keeps the scheme, host and port of base, so the test takes the route that real calls to that
    // service would take.
    QUrl url = base;
    url.setPath(QStringLiteral("/api/auth/options"));
    url.setQuery(QString());
    try {
        const HttpResponse response
            = co_await exchange(&http, QNetworkRequest(url), "GET", {}, limit);
        if (response.status >= 200 && response.status <= 299)
            co_return QStringLiteral("代理可用");
        co_return QStringLiteral("服务没有正常应答（%1）").arg(response.status);
    } catch (const ServiceError &error) {
        co_return error.text();
    }
}

} // namespace zhixiu
