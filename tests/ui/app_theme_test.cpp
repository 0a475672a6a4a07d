/*
 * Exercises the app-wide theme state: what a restore makes of stored preferences, how changes are
 * signalled and saved, and what a failing save leaves behind. AppThemeStore::instance() is one
 * object shared by the whole test program, so a slot that changes the theme first installs its own
 * MemoryPreferences and then awaits restoreAppTheme() to load from it. That keeps one slot from
 * depending on what another left behind.
 */
#include "await.h"
#include "memory_platform.h"
#include "ui/app_theme.h"

#include <QCoroTask>
#include <QtTest>

using namespace zhixiu;

class AppThemeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // An invalid QVariant stands for an absent key, because restore() inserts only valid values.
    // Only a stored dark value counts as a choice; a stored colour alone leaves expectChosen
    // false.
    void restore_data()
    {
        QTest::addColumn<QVariant>("dark");
        QTest::addColumn<QVariant>("seed");
        QTest::addColumn<bool>("expectDark");
        QTest::addColumn<uint>("expectSeed");
        QTest::addColumn<bool>("expectChosen");
        const QVariant none;
        QTest::newRow("nothing stored") << none << none << false << 0xFF943B56u << false;
        QTest::newRow("dark false is a choice")
            << QVariant(false) << none << false << 0xFF943B56u << true;
        QTest::newRow("dark true") << QVariant(true) << none << true << 0xFF943B56u << true;
        // The colour is stored as qint64 because 0xFF386995 does not fit a signed 32-bit int.
        QTest::newRow("listed colour")
            << none << QVariant::fromValue<qint64>(0xFF386995) << false << 0xFF386995u << false;
        QTest::newRow("colour outside the list")
            << none << QVariant::fromValue<qint64>(0xFF123456) << false << 0xFF943B56u << false;
        QTest::newRow("colour stored with another type")
            << none << QVariant(QStringLiteral("4282214805")) << false << 0xFF943B56u << false;
    }

    void restore()
    {
        QFETCH(QVariant, dark);
        QFETCH(QVariant, seed);
        QFETCH(bool, expectDark);
        QFETCH(uint, expectSeed);
        QFETCH(bool, expectChosen);

        auto preferences = std::make_shared<testing::MemoryPreferences>();
        if (dark.isValid())
            preferences->values.insert(QStringLiteral("zhixiu.dark"), dark);
        if (seed.isValid())
            preferences->values.insert(QStringLiteral("zhixiu.seedColor"), seed);
        // Start from the opposite state so a restore that changes nothing is caught.
        AppThemeStore::instance().setPreferences(std::make_shared<testing::MemoryPreferences>());
        // A row that expects light therefore starts dark. No row expects 0xFF606975, so a seed
        // that the restore leaves untouched fails too.
        setAppDark(!expectDark);
        testing::await(setAppColor(0xFF606975));

        AppThemeStore::instance().setPreferences(preferences);
        testing::await(restoreAppTheme());
        QCOMPARE(appTheme() == ThemeMode::Dark, expectDark);
        QCOMPARE(uint(appSeedColor()), expectSeed);
        QCOMPARE(appThemeChosen(), expectChosen);
    }

    void changesNotifyAndPersist()
    {
        auto preferences = std::make_shared<testing::MemoryPreferences>();
        AppThemeStore::instance().setPreferences(preferences);
        testing::await(restoreAppTheme());
        // Created after the restore so that only the two changes below are counted.
        QSignalSpy changed(&AppThemeStore::instance(), &AppThemeStore::changed);

        setAppDark(true);
        QCOMPARE(appTheme(), ThemeMode::Dark);
        QVERIFY(appThemeChosen());
        QCOMPARE(changed.count(), 1);
        // The setAppDark() call is not awaited, so its write is polled for. setAppColor() below is
        // awaited, so its write can be compared at once.
        QTRY_COMPARE(preferences->boolean(QStringLiteral("zhixiu.dark")),
                     std::optional<bool>(true));

        testing::await(setAppColor(appColors()[3].color));
        QCOMPARE(changed.count(), 2);
        QCOMPARE(preferences->integer(QStringLiteral("zhixiu.seedColor")),
                 std::optional<qint64>(0xFF4D7255));
    }

    void failedWrites()
    {
        auto preferences = std::make_shared<testing::MemoryPreferences>();
        preferences->failWrites = true;
        AppThemeStore::instance().setPreferences(preferences);
        testing::await(restoreAppTheme());

        // A failed dark-mode save is silent; the mode stays.
        setAppDark(true);
        QCOMPARE(appTheme(), ThemeMode::Dark);

        // A failed colour save is reported; the colour stays applied.
        try {
            // Entry 1 is not the seed that an empty store restores to, so the check after the
            // catch shows that the new colour really was applied.
            testing::await(setAppColor(appColors()[1].color));
            QFAIL("expected a failure");
        } catch (const ThemeSaveFailed &error) {
            QCOMPARE(QString::fromUtf8(error.what()), QStringLiteral("主题色保存失败"));
        }
        QCOMPARE(uint(appSeedColor()), uint(appColors()[1].color));
    }

    // The order matters as much as the content: changesNotifyAndPersist() picks entry 3 and
    // expects 0xFF4D7255, and entry 0 is the seed a restore falls back to.
    void colourList()
    {
        const QStringList names {QStringLiteral("樱粉"), QStringLiteral("紫藤"),
                                 QStringLiteral("晴蓝"), QStringLiteral("竹绿"),
                                 QStringLiteral("暖杏"), QStringLiteral("烟灰")};
        const QList<uint> colours {0xFF943B56, 0xFF705B91, 0xFF386995,
                                   0xFF4D7255, 0xFF976526, 0xFF606975};
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(appColors()[i].name, names[i]);
            QCOMPARE(uint(appColors()[i].color), colours[i]);
        }
    }
};

QTEST_MAIN(AppThemeTest)
#include "app_theme_test.moc"
