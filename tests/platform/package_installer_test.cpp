#include "await.h"
#include "platform/package_installer.h"
#include "stand_in_programs.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace zhixiu;
using namespace zhixiu::testing;
using Outcome = platform::PackageInstaller::Outcome;

// Lets Outcome be kept in a QVariant, as the test data columns need.
Q_DECLARE_METATYPE(Outcome)

// The real installer over stand-ins for pkexec, apt-get and xdg-open in a folder of the test's.
class PackageInstallerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void choosesTheInstallerAndReadsItsAnswer_data();
    void choosesTheInstallerAndReadsItsAnswer();
};

void PackageInstallerTest::choosesTheInstallerAndReadsItsAnswer_data()
{
    QTest::addColumn<QStringList>("programs");
    QTest::addColumn<QString>("called");
    QTest::addColumn<Outcome>("outcome");
    // Each program as "name=how it ends".
    const auto row
        = [](const char *name, QStringList programs, const char *called, Outcome outcome) {
              QTest::newRow(name) << programs << QString::fromLatin1(called) << outcome;
          };
    row("installed", {"pkexec=exec \"$@\"", "apt-get=exit 0", "xdg-open=exit 0"}, "pkexec",
        Outcome::Installed);
    // Exit codes 126 and 127 come from pkexec itself and mean that the user did not allow the
    // installation, which is kept apart from a failed one.
    row("authentication dismissed", {"pkexec=exit 126", "apt-get=exit 0"}, "pkexec",
        Outcome::Refused);
    row("not authorized", {"pkexec=exit 127", "apt-get=exit 0"}, "pkexec", Outcome::Refused);
    row("apt-get fails", {"pkexec=exec \"$@\"", "apt-get=exit 100"}, "pkexec", Outcome::Failed);
    row("installer killed", {"pkexec=kill -9 $$", "apt-get=exit 0"}, "pkexec", Outcome::Failed);
    // Both pkexec and apt-get are needed; if either is missing, the file goes to xdg-open. Its
    // success only says that the file was passed on, hence HandedOver and not Installed.
    row("no pkexec", {"apt-get=exit 0", "xdg-open=exit 0"}, "xdg-open", Outcome::HandedOver);
    row("no apt-get", {"pkexec=exit 0", "xdg-open=exit 0"}, "xdg-open", Outcome::HandedOver);
    row("no handler for the file", {"xdg-open=exit 3"}, "xdg-open", Outcome::Failed);
    row("nothing", {}, "", Outcome::Unavailable);
}

void PackageInstallerTest::choosesTheInstallerAndReadsItsAnswer()
{
    QFETCH(QStringList, programs);
    QFETCH(QString, called);
    QFETCH(Outcome, outcome);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkdir(QStringLiteral("bin")));
    const StandInPrograms bin(root.filePath(QStringLiteral("bin")));
    // Splits at the first equals sign only, so a script may contain more of them: "pkexec=exit
    // 126" gives the name pkexec and the script "exit 126".
    for (const QString &program : programs)
        QVERIFY(bin.write(program.section(u'=', 0, 0), program.section(u'=', 1)));
    // A name a shell would split and run parts of; it must arrive as one argument, untouched.
    const QString folder = root.filePath(QStringLiteral("a b;$(touch ran)"));
    QVERIFY(QDir().mkpath(folder));
    const QString package = folder + QStringLiteral("/zhixiu-update.deb");

    platform::SystemPackageInstaller installer({bin.path()});
    QCOMPARE(await(installer.install(package)), outcome);

    // A shell that ran the touch would leave "ran" in its working directory, so both likely places
    // are checked.
    QVERIFY(!QFile::exists(root.filePath(QStringLiteral("ran"))));
    QVERIFY(!QFile::exists(QStringLiteral("ran")));
    for (const QString &program : programs) {
        const QString name = program.section(u'=', 0, 0);
        const QStringList arguments = bin.calledWith(name);
        if (name == called && name == QLatin1String("pkexec"))
            QCOMPARE(arguments,
                     QStringList({bin.programPath(name), bin.programPath(QStringLiteral("apt-get")),
                                  QStringLiteral("install"), QStringLiteral("-y"), package}));
        else if (name == called)
            QCOMPARE(arguments, QStringList({bin.programPath(name), package}));
        else if (name != QLatin1String("apt-get") || called != QLatin1String("pkexec"))
            QCOMPARE(arguments, QStringList());
    }
}

QTEST_GUILESS_MAIN(PackageInstallerTest)
#include "package_installer_test.moc"
