// zhixiu-devserver: a local stand-in for the companion service, for development and tests.

#include "account_api.h"
#include "account_storage.h"
#include "admin_api.h"
#include "admin_storage.h"
#include "api_server.h"
#include "auth_api.h"
#include "auth_service.h"
#include "campus_api.h"
#include "campus_storage.h"
#include "chat_api.h"
#include "chat_storage.h"
#include "companion.h"
#include "conversation.h"
#include "database.h"
#include "diagnostics_api.h"
#include "downloads_api.h"
#include "file_storage.h"
#include "files_api.h"
#include "model_jobs.h"
#include "options.h"
#include "outage.h"
#include "realtime.h"
#include "secrets.h"
#include "termination_signals.h"
#include "test_control_api.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

#include <sodium.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

using namespace zhixiu::devserver;

namespace {

// A bad option, including a file or account name that cannot be used, ends with 2; other failures
// end with 1, so a calling script can tell them apart.
constexpr int exitFailure = 1;
constexpr int exitBadOptions = 2;

// The flag serves only the message. Throwing OptionError makes an unreadable path count as a bad
// option.
QByteArray readFile(const QString &path, const char *flag)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw OptionError(QStringLiteral("%1: cannot read %2: %3")
                              .arg(QLatin1String(flag), path, file.errorString())
                              .toStdString());
    return file.readAll();
}

QSslConfiguration loadTls(const ServerOptions &options)
{
    const QSslCertificate certificate(readFile(options.tlsCert, "--tls-cert"), QSsl::Pem);
    if (certificate.isNull())
        throw OptionError("--tls-cert: not a PEM certificate");
    const QByteArray key = readFile(options.tlsKey, "--tls-key");
    // QSslKey has to be told the algorithm and is null when the key does not fit it, so RSA is
    // tried first, then EC. An encrypted key is null both times, as no passphrase is given, and
    // ends at the error below.
    for (const QSsl::KeyAlgorithm algorithm : {QSsl::Rsa, QSsl::Ec}) {
        const QSslKey privateKey(key, algorithm, QSsl::Pem);
        if (privateKey.isNull())
            continue;
        QSslConfiguration tls;
        tls.setLocalCertificate(certificate);
        tls.setPrivateKey(privateKey);
        return tls;
    }
    throw OptionError("--tls-key: not an unencrypted PEM RSA or EC private key");
}

// The database file in the data folder. Both hold password hashes and every conversation, so
// they are the owner's alone (0700 and 0600), also when an earlier run made them wider; SQLite
// gives its -wal and -shm files the database's rights.
QString privateDatabaseFile(const QString &dataDir)
{
    // mkpath() also succeeds for a folder that is already there, so the rights are set in either
    // case, and before the database file is made. The execute right is what lets the owner enter
    // the folder.
    if (!QDir().mkpath(dataDir)
        || !QFile::setPermissions(dataDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        throw std::runtime_error("cannot create or restrict " + dataDir.toStdString());
    QFile database(QDir(dataDir).filePath(QStringLiteral("devserver.sqlite3")));
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    // A missing file is created empty with its final rights, before SQLite could create it with
    // wider ones; SQLite takes an empty file for a new database. NewOnly makes the call fail if
    // the file has appeared since the check.
    const bool restricted = database.exists()
        ? database.setPermissions(ownerOnly)
        : database.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnly);
    if (!restricted)
        throw std::runtime_error("cannot create or restrict " + database.fileName().toStdString());
    return database.fileName();
}

// The demo account's password: made at random on the data folder's first run and kept there,
// the owner's alone, so that a kept sign-in goes on working on later runs.
QString keptDemoPassword(const QString &dataDir)
{
    QFile file(QDir(dataDir).filePath(QStringLiteral("demo-password")));
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    // The folder must exist by now; for a given data folder, run() calls privateDatabaseFile()
    // first. Rights are narrowed before the password is read.
    if (file.exists()) {
        if (!file.setPermissions(ownerOnly) || !file.open(QIODevice::ReadOnly))
            throw std::runtime_error("cannot read " + file.fileName().toStdString());
        const QString kept = QString::fromUtf8(file.readLine()).trimmed();
        // An empty first line, as a run cut off while writing may leave, counts as no password and
        // a new one is made. The file is closed first because an open QFile cannot be opened
        // again.
        if (!kept.isEmpty())
            return kept;
        file.close();
    }
    const QString password = randomHex(10);
    // The rights given here apply when the file is created; an existing one was restricted above.
    // write() may only fill a buffer, so flush() brings a full disk to light before the password
    // is used.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, ownerOnly)
        || file.write(password.toUtf8() + '\n') < 0 || !file.flush())
        throw std::runtime_error("cannot write " + file.fileName().toStdString());
    return password;
}

void applyAccountOptions(const ServerOptions &options, AuthService &auth, Database &db)
{
    // Seeding comes first, so the flags below can name accounts from the same command line as well
    // as those kept in the database.
    for (const SeedAccount &seed : options.accounts)
        auth.seedAccount(seed.username, seed.password, seed.admin);
    const auto existing = [&auth](const QString &name, const char *flag) {
        const std::optional<Account> account = auth.findAccount(name);
        if (!account)
            throw OptionError(QStringLiteral("%1: no account named '%2'")
                                  .arg(QLatin1String(flag), name)
                                  .toStdString());
        return *account;
    };
    // The three loops only switch flags on. Leaving a name out of a later run does not clear what
    // the data folder already holds.
    for (const QString &name : options.diagnostics)
        db.setDiagnostics(existing(name, "--diagnostics").id, true);
    for (const QString &name : options.disabled)
        db.setDisabled(existing(name, "--disabled").id, true);
    for (const QString &name : options.development)
        db.setDevelopment(existing(name, "--development").id, true);
}

int run(QCoreApplication &app, const ServerOptions &options)
{
    // Loaded before the database is touched, so a bad certificate or key stops the start without
    // creating any data.
    std::optional<QSslConfiguration> tls;
    if (!options.tlsCert.isEmpty())
        tls = loadTls(options);

    const QString databaseFile
        = options.dataDir.isEmpty() ? QString() : privateDatabaseFile(options.dataDir);
    // Later objects keep references to earlier ones, as Conversation does to the database and the
    // storages. Locals are destroyed in reverse order, so the order of declaration keeps each
    // reference valid; move one only with that in mind.
    Database db(databaseFile);
    AuthService auth(db, options.ticketTtlMs);
    QString demoPassword;
    // Seeded before the account options are applied, so that "--diagnostics" and the other flags
    // can name the demo account too.
    if (!options.demoAccount.isEmpty()) {
        demoPassword = keptDemoPassword(options.dataDir);
        auth.seedAccount(options.demoAccount, demoPassword, false);
    }
    applyAccountOptions(options, auth, db);

    ChatStorage chat(db);
    FileStorage files(db);
    AccountStorage accounts(db, options.registration, options.dailyQuota);
    AdminStorage admin(db);
    CampusStorage campus(db);
    Conversation conversation(db, chat, accounts, campus, options.companion);
    ModelJobs modelJobs(conversation, accounts, options.modelJobTimeoutMs);
    // Stays null when the companion is off. The lambda holds modelJobs by reference, which is
    // sound because modelJobs is declared earlier and outlives the companion.
    std::unique_ptr<Companion> companion;
    if (options.companion)
        companion = std::make_unique<Companion>(
            conversation, options.companionDelayMs,
            [&modelJobs](qint64 accountId) { return modelJobs.routed(accountId); });

    Outage outage;
    ApiServer server(auth, outage);
    server.setRequestLog(options.logRequests);
    RealtimeHub hub(server, auth, conversation, outage, options.keepaliveMs);
    registerAuthApi(server, auth, accounts);
    DiagnosticsApi diagnostics(db);
    diagnostics.registerRoutes(server);
    registerChatApi(server, conversation);
    FilesApi filesApi(files, auth, conversation, options.ticketTtlMs);
    filesApi.registerRoutes(server);
    registerAccountApi(server, accounts, conversation);
    modelJobs.registerRoutes(server);
    ModelJobs::registerDemoEndpoint(server);
    AdminApi adminApi(
        AdminApi::Parts {db, auth, accounts, admin, conversation, chat, files, filesApi, hub});
    adminApi.registerRoutes(server);
    CampusApi campusApi(CampusApi::Parts {db, campus, admin, conversation});
    campusApi.registerRoutes(server);
    // Without test control these routes are not registered at all. The downloads below get the
    // option passed on instead, since their normal route exists either way.
    if (options.testControl) {
        registerTestControlApi(server, TestControl {auth, db, conversation, hub, outage});
        modelJobs.registerTestRoutes(server);
        adminApi.registerTestRoutes(server);
        registerAccountTestRoutes(server, accounts);
        campusApi.registerTestRoutes(server);
    }
    if (!options.downloads.isEmpty())
        registerDownloadsApi(server, options.downloads, options.testControl);

    // The signal ends app.exec() instead of the process, so run() returns and its locals are
    // destroyed, the database connection last of those that use it.
    TerminationSignals signals;
    QObject::connect(&signals, &TerminationSignals::received, &app, &QCoreApplication::quit);

    // Listening comes after all routes are registered, so the first request already finds them.
    // The result is the port in use, or 0 on failure; the address printed below takes it rather
    // than the requested one.
    const quint16 port = server.listenOnLoopback(options.port, tls, options.headTimeoutMs);
    if (port == 0) {
        std::fprintf(stderr, "zhixiu-devserver: cannot listen on 127.0.0.1:%u\n",
                     unsigned(options.port));
        return exitFailure;
    }
    std::printf("listening on %s://127.0.0.1:%u\n", tls ? "https" : "http", unsigned(port));
    if (!demoPassword.isEmpty())
        std::printf("demo account: %s / %s\n", options.demoAccount.toUtf8().constData(),
                    demoPassword.toUtf8().constData());
    // Output to a pipe is buffered in blocks, and exec() does not return until the server stops;
    // without the flush a program waiting for the address would not see it.
    std::fflush(stdout);
    return app.exec();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // libsodium must be started before its other functions are used. It returns 0 on the first
    // start and 1 when already started, so only a negative result is a failure.
    if (sodium_init() < 0) {
        std::fputs("zhixiu-devserver: libsodium could not start\n", stderr);
        return exitFailure;
    }
    // An exception unwinds run() before a handler prints, so the server objects are already gone
    // by then. OptionError can also come from run(), for example for a flag naming an unknown
    // account; DatabaseError falls to the general handler.
    try {
        const std::optional<ServerOptions> options = parseOptions(app.arguments().mid(1));
        // No options and no exception means there is nothing to serve, which is a normal end.
        if (!options)
            return 0;
        return run(app, *options);
    } catch (const OptionError &error) {
        std::fprintf(stderr, "zhixiu-devserver: %s\n", error.what());
        return exitBadOptions;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "zhixiu-devserver: %s\n", error.what());
        return exitFailure;
    }
}
