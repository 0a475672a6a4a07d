/*
 * Turns the server's command line into a ServerOptions value or an OptionError. parseOptions
 * declares the options, lets QCommandLineParser split the arguments, then checks the values and
 * copies them; the helpers before it read account files and millisecond values. Order matters in
 * the second half: --admin looks names up in the accounts that --users has just filled in, and
 * --demo-account relies on the data folder being set. The first problem found ends parsing with an
 * exception, so a caller never receives a partly filled result.
 */
#include "options.h"

#include <QCommandLineParser>
#include <QFile>

#include <cstdio>

namespace zhixiu::devserver {

namespace {

// Splits at the first colon, so a password may contain colons but a name cannot: "ann:a:b" gives
// the name "ann" and the password "a:b". Nothing is trimmed, so spaces belong to the part they
// stand in. The error names the place and not the line's text, which may hold a password.
SeedAccount seedAccount(const QString &where, const QString &line)
{
    const qsizetype colon = line.indexOf(QLatin1Char(':'));
    // Without a colon indexOf gives -1 and with an empty name 0, so one comparison covers both;
    // the second test catches an empty password.
    if (colon <= 0 || colon == line.size() - 1)
        throw OptionError(QStringLiteral("%1 expects NAME:PASSWORD with both parts non-empty")
                              .arg(where)
                              .toStdString());
    return SeedAccount {line.left(colon), line.mid(colon + 1)};
}

// The accounts of a --users file ("-": standard input), one NAME:PASSWORD per line. The
// passwords are in the clear, so a file open to group or others is refused.
std::vector<SeedAccount> readAccounts(const QString &path)
{
    QFile file(path);
    const bool opened = path == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                                   : file.open(QIODevice::ReadOnly);
    if (!opened)
        throw OptionError(QStringLiteral("--users: cannot read %1: %2")
                              .arg(path, file.errorString())
                              .toStdString());
    // Any single bit is enough for a refusal: mode 0640 sets ReadGroup and fails, while 0600 sets
    // none of these and passes.
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup
        | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    if (path != QLatin1String("-") && (file.permissions() & others))
        throw OptionError(QStringLiteral("--users: %1 is open to other users; make it 0600")
                              .arg(path)
                              .toStdString());
    std::vector<SeedAccount> accounts;
    // A final newline leaves an empty last piece, which is skipped below. An empty file therefore
    // yields no accounts and no error.
    const QByteArrayList lines = file.readAll().split('\n');
    // Blank lines are counted although they are skipped, so i + 1 is the line number an editor
    // shows.
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        // In a file with CRLF line ends the carriage return would otherwise become the last
        // character of the password.
        if (line.endsWith('\r'))
            line.chop(1);
        if (!line.isEmpty())
            accounts.push_back(
                seedAccount(QStringLiteral("--users line %1").arg(i + 1), QString::fromUtf8(line)));
    }
    return accounts;
}

// Gives the fallback when the option is absent. toInt clears ok for text that is not a whole
// number, such as "10s" or "2.5", and for values beyond the int range. Zero passes, so a caller
// that cannot use it has to check for itself.
int milliseconds(const QCommandLineParser &parser, const QCommandLineOption &option, int fallback)
{
    if (!parser.isSet(option))
        return fallback;
    bool ok = false;
    const int value = parser.value(option).toInt(&ok);
    if (!ok || value < 0)
        throw OptionError(QStringLiteral("--%1 expects a number of milliseconds")
                              .arg(option.names().constFirst())
                              .toStdString());
    return value;
}

} // namespace

std::optional<ServerOptions> parseOptions(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local stand-in for the companion service."));
    const QCommandLineOption help(QStringLiteral("help"), QStringLiteral("Show this help."));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("Port on 127.0.0.1 (0 picks a free one)."),
                                  QStringLiteral("N"));
    const QCommandLineOption data(QStringLiteral("data"),
                                  QStringLiteral("Keep the SQLite database in DIR."),
                                  QStringLiteral("DIR"));
    const QCommandLineOption memory(QStringLiteral("memory"),
                                    QStringLiteral("Keep the database in memory only."));
    const QCommandLineOption users(
        QStringLiteral("users"),
        QStringLiteral("Create or update the accounts in FILE, one NAME:PASSWORD per line; "
                       "- reads standard input."),
        QStringLiteral("FILE"));
    // Passwords on the command line can be read by every process; only a clear refusal is left.
    QCommandLineOption user(QStringLiteral("user"), QString(), QStringLiteral("NAME:PASSWORD"));
    // Still declared and parsed, so that using it reaches the explanation below rather than an
    // unknown-option error.
    user.setFlags(QCommandLineOption::HiddenFromHelp);
    const QCommandLineOption admin(
        QStringLiteral("admin"),
        QStringLiteral("An account of --users is an administrator (repeatable)."),
        QStringLiteral("NAME"));
    const QCommandLineOption demoAccount(
        QStringLiteral("demo-account"),
        QStringLiteral("With --data: an account whose random password is kept in DIR/demo-password "
                       "and printed after the listening line."),
        QStringLiteral("NAME"));
    const QCommandLineOption diagnostics(
        QStringLiteral("diagnostics"),
        QStringLiteral("Switch diagnostics on for an account (repeatable)."),
        QStringLiteral("NAME"));
    const QCommandLineOption disabled(
        QStringLiteral("disabled"), QStringLiteral("Stop an account from signing in (repeatable)."),
        QStringLiteral("NAME"));
    const QCommandLineOption development(
        QStringLiteral("development"),
        QStringLiteral("Mark an account as a development account (repeatable)."),
        QStringLiteral("NAME"));
    const QCommandLineOption registration(QStringLiteral("registration"),
                                          QStringLiteral("Announce that registration is open."));
    const QCommandLineOption testControl(
        QStringLiteral("test-control"),
        QStringLiteral("Expose the endpoints that tests use to look inside."));
    const QCommandLineOption logRequests(
        QStringLiteral("log-requests"),
        QStringLiteral("Print each routed request's method and route (never its query or body)."));
    const QCommandLineOption tlsCert(QStringLiteral("tls-cert"),
                                     QStringLiteral("PEM certificate; serve HTTPS."),
                                     QStringLiteral("FILE"));
    const QCommandLineOption tlsKey(QStringLiteral("tls-key"),
                                    QStringLiteral("PEM private key of --tls-cert."),
                                    QStringLiteral("FILE"));
    const QCommandLineOption downloads(
        QStringLiteral("downloads"),
        QStringLiteral("Serve the files of this folder at /downloads/NAME (releases)."),
        QStringLiteral("DIR"));
    QCommandLineOption ticketTtl(QStringLiteral("ticket-ttl-ms"),
                                 QStringLiteral("Lifetime of WebSocket tickets."),
                                 QStringLiteral("MS"));
    ticketTtl.setFlags(QCommandLineOption::HiddenFromHelp);
    const QCommandLineOption quota(
        QStringLiteral("quota"),
        QStringLiteral("User messages per account and day (1000; 0: unlimited), until an "
                       "administrator sets the policy."),
        QStringLiteral("N"));
    const QCommandLineOption noCompanion(QStringLiteral("no-companion"),
                                         QStringLiteral("Run without the demo companion."));
    const QCommandLineOption companionDelay(
        QStringLiteral("companion-delay-ms"),
        QStringLiteral("Delay before the companion reads and before it answers (300)."),
        QStringLiteral("MS"));
    const QCommandLineOption keepalive(
        QStringLiteral("keepalive-ms"),
        QStringLiteral("Keep-alive frame interval on live connections, 0 for none (10000)."),
        QStringLiteral("MS"));
    const QCommandLineOption modelJobTimeout(
        QStringLiteral("model-job-timeout-ms"),
        QStringLiteral("How long a model job waits for a device's result (120000)."),
        QStringLiteral("MS"));
    const QCommandLineOption headTimeout(
        QStringLiteral("head-timeout-ms"),
        QStringLiteral("How long a request head may take to arrive; slower ones get 408 (10000)."),
        QStringLiteral("MS"));
    // An option left out of this list is unknown to the parser: using it fails in parse(), and the
    // lookups below find nothing.
    parser.addOptions(
        {help,           port,        data,        memory,          users,       user,
         admin,          demoAccount, diagnostics, disabled,        development, registration,
         testControl,    tlsCert,     tlsKey,      ticketTtl,       quota,       noCompanion,
         companionDelay, keepalive,   downloads,   modelJobTimeout, headTimeout, logRequests});

    // parse() skips the first entry as the program name, which arguments does not contain; without
    // the added name the first real argument would be lost. Unlike process(), it returns on an
    // error instead of ending the program.
    if (!parser.parse(QStringList {QStringLiteral("zhixiu-devserver")} + arguments))
        throw OptionError(parser.errorText().toStdString());
    // Answered before the value checks, so --help works without --data or --memory. An unknown
    // option on the same command line still fails first.
    if (parser.isSet(help)) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return std::nullopt;
    }
    if (!parser.positionalArguments().isEmpty())
        throw OptionError(QStringLiteral("unexpected argument '%1'")
                              .arg(parser.positionalArguments().first())
                              .toStdString());

    ServerOptions options;
    if (parser.isSet(port)) {
        bool ok = false;
        const uint value = parser.value(port).toUInt(&ok);
        // toUInt already refuses negative numbers. The upper bound keeps the cast below from
        // wrapping: 65536 would become 0, which asks for a free port.
        if (!ok || value > 65535)
            throw OptionError("--port expects a number from 0 to 65535");
        options.port = static_cast<quint16>(value);
    }

    // Equal answers mean that both or neither were given, so this one comparison refuses both
    // cases.
    if (parser.isSet(data) == parser.isSet(memory))
        throw OptionError("give exactly one of --data DIR and --memory");
    if (parser.isSet(data)) {
        options.dataDir = parser.value(data);
        // An empty dataDir stands for a database in memory, so an empty --data value must not get
        // through.
        if (options.dataDir.isEmpty())
            throw OptionError("--data expects a folder");
    }

    if (parser.isSet(user))
        throw OptionError("--user: passwords never go on the command line, where every process "
                          "can read them; list NAME:PASSWORD lines for --users FILE instead");
    for (const QString &path : parser.values(users)) {
        for (SeedAccount &account : readAccounts(path))
            options.accounts.push_back(std::move(account));
    }
    for (const QString &name : parser.values(admin)) {
        // seedAccount never produces a name with a colon, so such a value could not match anyway.
        // The message leaves the value out, as it may contain a password.
        if (name.contains(QLatin1Char(':')))
            throw OptionError("--admin takes an account name; its password goes in --users FILE");
        bool seeded = false;
        // Does not stop at the first match: a name listed twice in --users has two entries, and
        // both get the flag.
        for (SeedAccount &account : options.accounts) {
            if (account.username == name) {
                account.admin = true;
                seeded = true;
            }
        }
        if (!seeded)
            throw OptionError(QStringLiteral("--admin: no account named '%1' in --users")
                                  .arg(name)
                                  .toStdString());
    }
    // value() is empty for an option that was not given, so an absent --demo-account and an empty
    // one are treated alike.
    options.demoAccount = parser.value(demoAccount);
    if (!options.demoAccount.isEmpty() && options.dataDir.isEmpty())
        throw OptionError("--demo-account needs --data, where its password is kept");
    options.diagnostics = parser.values(diagnostics);
    options.disabled = parser.values(disabled);
    options.development = parser.values(development);
    options.registration = parser.isSet(registration);
    options.testControl = parser.isSet(testControl);
    options.logRequests = parser.isSet(logRequests);

    options.tlsCert = parser.value(tlsCert);
    options.tlsKey = parser.value(tlsKey);
    if (options.tlsCert.isEmpty() != options.tlsKey.isEmpty())
        throw OptionError("--tls-cert and --tls-key go together");
    options.downloads = parser.value(downloads);

    if (parser.isSet(ticketTtl)) {
        bool ok = false;
        // Parsed straight into the 64-bit field. A failed conversion stores 0 there, but the
        // exception then discards the whole options object.
        options.ticketTtlMs = parser.value(ticketTtl).toLongLong(&ok);
        if (!ok || options.ticketTtlMs < 0)
            throw OptionError("--ticket-ttl-ms expects a number of milliseconds");
    }
    if (parser.isSet(quota)) {
        bool ok = false;
        options.dailyQuota = parser.value(quota).toLongLong(&ok);
        if (!ok || options.dailyQuota < 0)
            throw OptionError("--quota expects a number of messages");
    }
    options.companion = !parser.isSet(noCompanion);
    // Each call passes the field's present value as the fallback, so the defaults come from
    // ServerOptions. The numbers in the help texts are copies that have to be kept in step.
    options.companionDelayMs = milliseconds(parser, companionDelay, options.companionDelayMs);
    options.keepaliveMs = milliseconds(parser, keepalive, options.keepaliveMs);
    options.modelJobTimeoutMs = milliseconds(parser, modelJobTimeout, options.modelJobTimeoutMs);
    options.headTimeoutMs = milliseconds(parser, headTimeout, options.headTimeoutMs);
    // milliseconds() accepts 0, but as a deadline it would run out as soon as the event loop
    // turned, before a client could send its head.
    if (options.headTimeoutMs == 0)
        throw OptionError("--head-timeout-ms expects a number of milliseconds above 0");
    return options;
}

} // namespace zhixiu::devserver
