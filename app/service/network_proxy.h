#pragma once

#include <QCoroTask>
#include <QList>
#include <QNetworkProxy>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <memory>

namespace zhixiu {

namespace platform {
class Preferences;
class SecureStore;
} // namespace platform

enum class ProxyMode { System, None, Http, Socks5 };

// The device's proxy choice. The password is kept only in the secure store and in memory.
struct ProxySettings
{
    ProxyMode mode = ProxyMode::System;
    QString host;
    int port = 0;
    QString user;
    QString password;

    bool operator==(const ProxySettings &) const = default;
};

// The choices as the user sees them, in the order of ProxyMode.
const QStringList &proxyModeTexts();

// What keeps the settings from being used: an explicit proxy needs a host and a port.
std::optional<QString> proxySettingsProblem(const ProxySettings &settings);

// "代理需要登录": a proxy asked for credentials and had none, or refused the ones it got.
QString proxyLoginText();

// Whether a `no_proxy` list ("host", ".domain", "*.domain", "*", an address, "address/bits",
// each optionally with ":port") names the host.
bool bypassesProxy(const QString &noProxy, const QString &host, int port);

// Where a connection to the query's peer goes: directly for loopback hosts and for hosts that
// no_proxy names, otherwise as `settings` says. A query without a host (what QtWebEngine asks
// for when its profile is made) gets the proxy for connections in general.
QList<QNetworkProxy> proxiesFor(const ProxySettings &settings, const QNetworkProxyQuery &query);

// The stored choice; the password is read only when an explicit proxy has a user.
ProxySettings storedProxySettings(const platform::Preferences &preferences);
QCoro::Task<ProxySettings> loadProxySettings(std::shared_ptr<platform::Preferences> preferences,
                                             std::shared_ptr<platform::SecureStore> secureStore);
// Keeps the choice on the device; throws platform::SecureStoreError or std::runtime_error when a
// store refuses.
QCoro::Task<void> saveProxySettings(std::shared_ptr<platform::Preferences> preferences,
                                    std::shared_ptr<platform::SecureStore> secureStore,
                                    ProxySettings settings);

// Every connection the process opens from now on follows `settings`: Qt's network classes at
// once, the campus browser from its next start.
void applyProxySettings(const ProxySettings &settings);
ProxySettings appliedProxySettings();

// At start: applies the stored choice at once, and again with the password once it is read.
QCoro::Task<void> restoreProxySettings(std::shared_ptr<platform::Preferences> preferences,
                                       std::shared_ptr<platform::SecureStore> secureStore);

// Asks the service's "/api/auth/options" through `settings` (applied or not): "代理可用" or why
// not.
QCoro::Task<QString> testProxy(ProxySettings settings, QUrl base,
                               std::chrono::milliseconds limit = std::chrono::seconds(15));

} // namespace zhixiu
