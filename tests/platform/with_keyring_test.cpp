// scripts/with-keyring, run as a developer runs it: a kept keyring's password file must be the
// owner's alone.

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Runs the keyring script once for each listed mode of its password file and checks whether it
// goes through or stops. The data function pairs a mode with the expected result; the test writes
// a password file with that mode into a temporary folder, points the script at it through the
// environment and judges the exit code, the error text and whether keyring data appeared.
class WithKeyringTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void passwordFileMode_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("runs");
        QTest::newRow("owner only") << 0600 << true;
        QTest::newRow("group may read") << 0640 << false;
        QTest::newRow("others may read") << 0604 << false;
        QTest::newRow("group may write") << 0620 << false;
    }

    void passwordFileMode()
    {
        QFETCH(int, mode);
        QFETCH(bool, runs);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString passwordFile = folder.filePath(QStringLiteral("password"));
        QFile file(passwordFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("a-kept-keyring-password\n");
        file.close();
        QFile::Permissions permissions;
        // Translates the octal mode into Qt's flags: 0640 holds 0400, 0200 and 0040 and becomes
        // ReadOwner, WriteOwner and ReadGroup. Execute bits have no entry, so a row that used them
        // would lose them unnoticed.
        const std::pair<int, QFile::Permission> bits[]
            = {{0400, QFile::ReadOwner},  {0200, QFile::WriteOwner}, {0040, QFile::ReadGroup},
               {0020, QFile::WriteGroup}, {0004, QFile::ReadOther},  {0002, QFile::WriteOther}};
        for (const auto &[bit, permission] : bits) {
            if (mode & bit)
                permissions |= permission;
        }
        QVERIFY(QFile::setPermissions(passwordFile, permissions));

        QProcess script;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A session of its own, never one this test may run in.
        environment.remove(QStringLiteral("ZHIXIU_KEYRING_BUS"));
        environment.insert(QStringLiteral("ZHIXIU_KEYRING_PASSWORD_FILE"), passwordFile);
        // Named but not created here, so that its absence after a refusal shows the script stopped
        // before it made any keyring data.
        environment.insert(QStringLiteral("ZHIXIU_KEYRING_DATA"),
                           folder.filePath(QStringLiteral("keyrings")));
        script.setProcessEnvironment(environment);
        // The wrapped command does nothing and succeeds, which leaves the exit code to tell about
        // the script itself.
        script.start(QStringLiteral(ZHIXIU_SOURCE_DIR "/scripts/with-keyring"),
                     {QStringLiteral("true")});
        QVERIFY(script.waitForFinished(60000));
        const QByteArray errors = script.readAllStandardError();
        if (runs) {
            QVERIFY2(script.exitStatus() == QProcess::NormalExit && script.exitCode() == 0,
                     errors.constData());
        } else {
            QCOMPARE(script.exitCode(), 1);
            QVERIFY2(errors.contains("readable by others"), errors.constData());
            QVERIFY(!QFile::exists(folder.filePath(QStringLiteral("keyrings"))));
        }
    }
};

QTEST_GUILESS_MAIN(WithKeyringTest)
#include "with_keyring_test.moc"
