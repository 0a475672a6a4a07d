#include "platform/settings_preferences.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

using zhixiu::platform::SettingsPreferences;

namespace {

enum class Type { String, Boolean, Integer };

struct Reading
{
    std::optional<QString> string;
    std::optional<bool> boolean;
    std::optional<qint64> integer;
};

Reading readAll(const SettingsPreferences &preferences, const QString &key)
{
    return {preferences.string(key), preferences.boolean(key), preferences.integer(key)};
}

int modeOf(const QString &path)
{
    struct stat info = {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

} // namespace

Q_DECLARE_METATYPE(Type)

class SettingsPreferencesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void roundTrip_data()
    {
        QTest::addColumn<Type>("type");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("empty text") << Type::String << QVariant(QString());
        QTest::newRow("text true") << Type::String << QVariant(QStringLiteral("true"));
        QTest::newRow("text number") << Type::String << QVariant(QStringLiteral("42"));
        QTest::newRow("text like a tag") << Type::String << QVariant(QStringLiteral("i:7"));
        QTest::newRow("text with separators")
            << Type::String << QVariant(QStringLiteral("a,b;c=d [x] # y"));
        QTest::newRow("text on lines")
            << Type::String << QVariant(QStringLiteral(" 草稿\n第二行\t\"引号\" \\ "));
        QTest::newRow("text like a variant")
            << Type::String << QVariant(QStringLiteral("@Variant(\\0\\0\\0\\x7f)"));
        QTest::newRow("json") << Type::String
                              << QVariant(QStringLiteral(
                                     R"({"text":"你好","reply_to_message_id":null})"));
        QTest::newRow("true") << Type::Boolean << QVariant(true);
        QTest::newRow("false") << Type::Boolean << QVariant(false);
        QTest::newRow("zero") << Type::Integer << QVariant(qint64(0));
        QTest::newRow("negative") << Type::Integer << QVariant(qint64(-1));
        QTest::newRow("argb") << Type::Integer << QVariant(qint64(0xFF943B56));
        QTest::newRow("largest") << Type::Integer << QVariant(std::numeric_limits<qint64>::max());
        QTest::newRow("smallest") << Type::Integer << QVariant(std::numeric_limits<qint64>::min());
    }

    void roundTrip()
    {
        QFETCH(Type, type);
        QFETCH(QVariant, value);
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("preferences.ini"));
        const QString key = QStringLiteral("zhixiu.value");
        {
            SettingsPreferences preferences(path);
            QVERIFY(!preferences.contains(key));
            bool written = false;
            switch (type) {
            case Type::String:
                written = preferences.setString(key, value.toString());
                break;
            case Type::Boolean:
                written = preferences.setBoolean(key, value.toBool());
                break;
            case Type::Integer:
                written = preferences.setInteger(key, value.toLongLong());
                break;
            }
            QVERIFY(written);
        }

        const SettingsPreferences reopened(path);
        QVERIFY(reopened.contains(key));
        const Reading reading = readAll(reopened, key);
        QCOMPARE(reading.string,
                 type == Type::String ? std::optional(value.toString()) : std::nullopt);
        QCOMPARE(reading.boolean,
                 type == Type::Boolean ? std::optional(value.toBool()) : std::nullopt);
        QCOMPARE(reading.integer,
                 type == Type::Integer ? std::optional(value.toLongLong()) : std::nullopt);
    }

    void keysKeepTheirText()
    {
        QTemporaryDir directory;
        const QString path = directory.filePath(QStringLiteral("preferences.ini"));
        const QString prefix = QStringLiteral("zhixiu.chat.https://x.y:8443.");
        const QStringList keys = {
            prefix + QStringLiteral("draft"),
            prefix + QStringLiteral("pending.00ff13"),
            QStringLiteral("zhixiu.chat.https://x.y:8443/other.draft"),
            QStringLiteral("zhixiu.chat.http://x.y.draft"),
            QStringLiteral("zhixiu.dark"),
            QStringLiteral("zhixiu.Dark"),
            QStringLiteral("zhixiu.路径\\back slash//"),
            QStringLiteral("zhixiu._5F%41"),
        };
        {
            SettingsPreferences preferences(path);
            for (const QString &key : keys)
                QVERIFY(preferences.setString(key, key));
        }

        SettingsPreferences preferences(path);
        QStringList all = preferences.keys();
        all.sort();
        QStringList expected = keys;
        expected.sort();
        QCOMPARE(all, expected);
        for (const QString &key : keys)
            QCOMPARE(preferences.string(key), key);
        QStringList underPrefix = preferences.keys(prefix);
        underPrefix.sort();
        QCOMPARE(underPrefix, (QStringList {keys.at(0), keys.at(1)}));

        QVERIFY(preferences.remove(keys.at(0)));
        QVERIFY(!preferences.contains(keys.at(0)));
        QCOMPARE(preferences.keys(prefix), QStringList {keys.at(1)});
        QVERIFY(preferences.contains(keys.at(4)));
    }

    void unwritableFileReportsFailure_data()
    {
        QTest::addColumn<QString>("relativePath");
        QTest::addColumn<bool>("diskFullAfterAWrite");
        QTest::newRow("folder in the way") << QStringLiteral("folder") << false;
        QTest::newRow("file in the way of the folder")
            << QStringLiteral("file/preferences.ini") << false;
        QTest::newRow("disk full after a write") << QStringLiteral("preferences.ini") << true;
    }

    void unwritableFileReportsFailure()
    {
        QFETCH(QString, relativePath);
        QFETCH(bool, diskFullAfterAWrite);
        // Permission bits do not stop root, so the path itself or a file size limit does.
        QTemporaryDir directory;
        QVERIFY(QDir(directory.path()).mkdir(QStringLiteral("folder")));
        QFile blocker(directory.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();

        SettingsPreferences preferences(directory.filePath(relativePath));
        const QString key = QStringLiteral("zhixiu.windows.closeBehavior");
        std::optional<QString> before;
        rlimit limit = {};
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &limit), 0);
        if (diskFullAfterAWrite) {
            before = QStringLiteral("ask");
            QVERIFY(preferences.setString(key, *before));
            ::signal(SIGXFSZ, SIG_IGN);
            rlimit full = limit;
            full.rlim_cur = 1;
            QCOMPARE(::setrlimit(RLIMIT_FSIZE, &full), 0);
        }
        const bool wroteString = preferences.setString(key, QStringLiteral("exit"));
        const bool wroteBoolean = preferences.setBoolean(key, true);
        const bool wroteInteger = preferences.setInteger(key, 1);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limit), 0);
        QVERIFY(!wroteString);
        QVERIFY(!wroteBoolean);
        QVERIFY(!wroteInteger);
        // A value that never reached the disk is not reported back either.
        QCOMPARE(preferences.string(key), before);
        QCOMPARE(preferences.boolean(key), std::nullopt);
        QCOMPARE(preferences.integer(key), std::nullopt);
    }

    void keepsTheFileToItsOwner_data()
    {
        QTest::addColumn<bool>("defaultStore");
        QTest::addColumn<bool>("leftOpen");
        QTest::newRow("new file") << false << false;
        QTest::newRow("file left open to others") << false << true;
        QTest::newRow("default store") << true << false;
        QTest::newRow("default store left open to others") << true << true;
    }

    void keepsTheFileToItsOwner()
    {
        QFETCH(bool, defaultStore);
        QFETCH(bool, leftOpen);
        // Drafts and queued messages quote conversations; under this mask they would be public.
        const mode_t mask = ::umask(022);
        QCoreApplication::setOrganizationName(QStringLiteral("zhixiu-private-org"));
        QCoreApplication::setApplicationName(QStringLiteral("zhixiu-private-app"));
        QTemporaryDir directory;
        const QString folder = defaultStore
            ? QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                + QStringLiteral("/zhixiu-private-org")
            : directory.filePath(QStringLiteral("preferences"));
        const QString path = defaultStore ? folder + QStringLiteral("/zhixiu-private-app.conf")
                                          : folder + QStringLiteral("/preferences.ini");
        QDir(folder).removeRecursively();
        if (leftOpen) {
            QVERIFY(QDir().mkpath(folder));
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("[General]\nzhixiu.dark=b:true\n");
            file.close();
            QCOMPARE(modeOf(folder), 0755);
            QCOMPARE(modeOf(path), 0644);
        }
        const auto preferences = defaultStore ? std::make_unique<SettingsPreferences>()
                                              : std::make_unique<SettingsPreferences>(path);

        const QString key = QStringLiteral("zhixiu.chat.https://x.y.draft");
        const bool written = preferences->setString(key, QStringLiteral("「引用」草稿"));
        const int fileMode = modeOf(path);
        const int folderMode = modeOf(folder);
        const bool removed = preferences->remove(key);
        const int fileModeAfterRemove = modeOf(path);
        ::umask(mask);
        QVERIFY(written);
        QVERIFY(removed);
        QCOMPARE(fileMode, 0600);
        QCOMPARE(folderMode, 0700);
        QCOMPARE(fileModeAfterRemove, 0600);
        QCOMPARE(preferences->boolean(QStringLiteral("zhixiu.dark")),
                 leftOpen ? std::optional(true) : std::nullopt);
    }

    void defaultStoreBelongsToTheApplication()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("zhixiu-test-org"));
        QCoreApplication::setApplicationName(QStringLiteral("zhixiu-test-app"));
        QVERIFY(SettingsPreferences().setBoolean(QStringLiteral("zhixiu.dark"), true));
        QCOMPARE(SettingsPreferences().boolean(QStringLiteral("zhixiu.dark")), true);
        const QString file = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
            + QStringLiteral("/zhixiu-test-org/zhixiu-test-app.conf");
        QVERIFY(QFile::exists(file));
    }
};

QTEST_GUILESS_MAIN(SettingsPreferencesTest)
#include "settings_preferences_test.moc"
