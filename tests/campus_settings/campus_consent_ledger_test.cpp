// What the consent ledger lists: the grants in force from the service's states and the
// device's own log of what it sent.

#include "campus_settings/campus_consent_ledger.h"
#include "memory_platform.h"

#include <QtTest>

using zhixiu::ConsentLedgerRow;
using zhixiu::campus::CampusUpload;
using zhixiu::campus::CampusUploadLog;

class CampusConsentLedgerTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void logKeepsTheNewestAndSkipsWhatItCannotRead();
    void ledgerListsGrantsThenUploads();
};

void CampusConsentLedgerTest::logKeepsTheNewestAndSkipsWhatItCannotRead()
{
    zhixiu::testing::MemoryPlatform platform;
    const QString key = QStringLiteral("campus_uploads:test");
    CampusUploadLog log(*platform.preferences, key);
    QVERIFY(log.entries().empty());
    for (int i = 0; i < CampusUploadLog::limit + 5; ++i)
        QVERIFY(log.add({QStringLiteral("timetable"), 1000 + i, QStringLiteral("tqu-timetable-v1"),
                         QString::number(i)}));
    std::vector<CampusUpload> entries = log.entries();
    QCOMPARE(int(entries.size()), CampusUploadLog::limit);
    QCOMPARE(entries.front().summary, QString::number(CampusUploadLog::limit + 4));
    QCOMPARE(entries.back().summary, QStringLiteral("5"));

    // Whatever else sits under the key never breaks the page.
    for (const QString &text : {QStringLiteral("not json"), QStringLiteral("{\"grant\": 1}")}) {
        platform.preferences->setString(key, text);
        QVERIFY(log.entries().empty());
    }
    platform.preferences->setString(key,
                                    QStringLiteral("[1, {\"grant\": \"grades\"}, {\"at\": 5},"
                                                   " {\"grant\": \"grades\", \"at\": 7}]"));
    entries = log.entries();
    QCOMPARE(int(entries.size()), 1);
    QCOMPARE(entries.front().grant, QStringLiteral("grades"));
    QCOMPARE(entries.front().at, 7);
    QVERIFY(log.clear());
    QVERIFY(log.entries().empty());
}

void CampusConsentLedgerTest::ledgerListsGrantsThenUploads()
{
    zhixiu::campus_api::TimetableState timetable;
    timetable.enabled = true;
    timetable.full = true;
    timetable.terms.push_back({2025, 2, 1700000000, nullptr});
    zhixiu::campus_api::GradesState grades;
    grades.enabled = true;
    grades.count = 23;
    grades.syncedAt = 1700000000;
    const nlohmann::ordered_json services
        = {{"study_status", {{"enabled", false}, {"version", 2}}},
           {"messages", {{"enabled", true}, {"state", "connected"}}},
           {"empty_classroom", "not an object"}};
    const std::vector<CampusUpload> uploads {{QStringLiteral("messages"), 1700000100,
                                              QStringLiteral("tqu-server-query-v1"),
                                              QStringLiteral("登录会话")}};

    const std::vector<ConsentLedgerRow> rows = zhixiu::consentLedger(
        timetable, grades, zhixiu::campus::readServiceStates(services), uploads);
    QStringList grants;
    QList<bool> active;
    for (const ConsentLedgerRow &row : rows) {
        grants << row.grant;
        active << row.active;
    }
    QCOMPARE(grants,
             (QStringList {QStringLiteral("timetable"), QStringLiteral("grades"),
                           QStringLiteral("messages"), QStringLiteral("messages")}));
    QCOMPARE(active, (QList<bool> {true, true, true, false}));
    QVERIFY(rows[0].line.contains(u"完整课表"));
    QVERIFY(rows[0].line.contains(u"tqu-timetable-v1"));
    QVERIFY(rows[1].line.contains(u"23 条成绩记录"));
    QVERIFY(rows[1].line.contains(zhixiu::ledgerTime(1700000000)));
    QCOMPARE(rows[2].title, QStringLiteral("智慧青棠消息"));
    QVERIFY(rows[3].line.contains(u"tqu-server-query-v1"));
    QVERIFY(rows[3].line.startsWith(zhixiu::ledgerTime(1700000100)));

    // Nothing granted, nothing logged: an empty ledger.
    QVERIFY(zhixiu::consentLedger({}, {}, zhixiu::campus::readServiceStates(nullptr), {}).empty());
}

QTEST_GUILESS_MAIN(CampusConsentLedgerTest)
#include "campus_consent_ledger_test.moc"
