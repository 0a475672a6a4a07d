#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <stdexcept>
#include <vector>

namespace zhixiu::devserver {

// A command line the server cannot run with; what() is the one line shown on stderr.
class OptionError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct SeedAccount
{
    QString username;
    QString password;
    bool admin = false;
};

struct ServerOptions
{
    quint16 port = 0;
    // Empty when the database lives in memory.
    QString dataDir;
    std::vector<SeedAccount> accounts;
    // Only with a data folder, which keeps the account's password.
    QString demoAccount;
    QStringList diagnostics;
    QStringList disabled;
    QStringList development;
    bool registration = false;
    bool testControl = false;
    // Each routed request's method and route on standard output.
    bool logRequests = false;
    QString tlsCert;
    QString tlsKey;
    // Release descriptions and packages served at "/downloads/NAME"; empty for none.
    QString downloads;
    qint64 ticketTtlMs = 60 * 1000;
    // User messages per account and day.
    qint64 dailyQuota = 1000;
    bool companion = true;
    int companionDelayMs = 300;
    // How often every live connection gets a keep-alive frame; 0 sends none.
    int keepaliveMs = 10 * 1000;
    // How long a model job waits for a device's result before it is withdrawn.
    int modelJobTimeoutMs = 120 * 1000;
    // How long a request head may take to arrive in full.
    int headTimeoutMs = 10 * 1000;
};

// Reads the arguments after the program name; throws OptionError on anything it cannot use.
// Returns nothing when --help was given (the usage text has been printed).
std::optional<ServerOptions> parseOptions(const QStringList &arguments);

} // namespace zhixiu::devserver
