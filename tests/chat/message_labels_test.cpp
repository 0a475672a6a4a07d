#include "chat/message_content.h"
#include "chat/message_time.h"
#include "ui/shown_name.h"

#include <QSet>
#include <QTest>

#include <optional>

using namespace zhixiu;

Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(zhixiu::FileIconKind)

namespace {

// A "created_at" text as the service writes it (UTC), for a wall-clock time of this device.
QString utcText(const QDateTime &local)
{
    return local.toUTC().toString(Qt::ISODateWithMs);
}

QDateTime local(int year, int month, int day, int hour, int minute, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

} // namespace

class MessageLabelsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void runsInAZoneAwayFromUtc();
    void timeLabel_data();
    void timeLabel();
    void clockAcrossTransitions_data();
    void clockAcrossTransitions();
    void fileIcon_data();
    void fileIcon();
    void everyKindHasItsOwnGlyph();
    void fileSize_data();
    void fileSize();
    void shownName_data();
    void shownName();
};

void MessageLabelsTest::runsInAZoneAwayFromUtc()
{
    // In UTC a missing conversion to local time would go unnoticed.
    QVERIFY(QDateTime::currentDateTime().offsetFromUtc() != 0);
}

void MessageLabelsTest::timeLabel_data()
{
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<std::optional<QString>>("current");
    QTest::addColumn<std::optional<QString>>("previous");
    QTest::addColumn<bool>("first");
    QTest::addColumn<std::optional<QString>>("expected");

    const QDateTime now = local(2024, 3, 15, 12, 0);
    const QDateTime nineOhFive = local(2024, 3, 15, 9, 5);
    const auto at = [](const QDateTime &time) {
        return std::optional<QString>(utcText(time));
    };
    const auto label = [](const char *text) {
        return std::optional<QString>(QString::fromUtf8(text));
    };
    const std::optional<QString> none;

    QTest::newRow("today") << now << at(nineOhFive) << none << true << label("09:05");
    QTest::newRow("yesterday") << now << at(local(2024, 3, 14, 23, 40)) << none << true
                               << label("昨天 23:40");
    QTest::newRow("earlier this year")
        << now << at(local(2024, 3, 3, 7, 0)) << none << true << label("3月3日 07:00");
    QTest::newRow("last year") << now << at(local(2023, 12, 31, 18, 30)) << none << true
                               << label("2023年12月31日 18:30");
    QTest::newRow("first of the month") << local(2024, 3, 1, 8, 0) << at(local(2024, 2, 29, 22, 0))
                                        << none << true << label("昨天 22:00");
    QTest::newRow("new year's day") << local(2024, 1, 1, 0, 30) << at(local(2023, 12, 31, 23, 50))
                                    << none << true << label("昨天 23:50");
    QTest::newRow("offset text") << now
                                 << std::optional<QString>(
                                        nineOhFive.toOffsetFromUtc(3600).toString(Qt::ISODate))
                                 << none << true << label("09:05");

    QTest::newRow("4:59 after previous")
        << now << at(nineOhFive) << at(nineOhFive.addSecs(-299)) << false << none;
    QTest::newRow("5:00 after previous")
        << now << at(nineOhFive) << at(nineOhFive.addSecs(-300)) << false << label("09:05");
    QTest::newRow("before previous")
        << now << at(nineOhFive) << at(nineOhFive.addSecs(600)) << false << none;
    QTest::newRow("no previous, not first") << now << at(nineOhFive) << none << false << none;
    QTest::newRow("unparsable previous, not first")
        << now << at(nineOhFive) << label("gestern") << false << none;
    QTest::newRow("unparsable previous, first")
        << now << at(nineOhFive) << label("gestern") << true << label("09:05");
    QTest::newRow("missing time") << now << none << none << true << none;
    QTest::newRow("unparsable time")
        << now << label("2024-13-45T99:00:00Z") << none << true << none;
}

void MessageLabelsTest::timeLabel()
{
    QFETCH(QDateTime, now);
    QFETCH(std::optional<QString>, current);
    QFETCH(std::optional<QString>, previous);
    QFETCH(bool, first);
    QFETCH(std::optional<QString>, expected);

    QCOMPARE(messageTimeLabel(current, previous, first, now), expected);
}

void MessageLabelsTest::clockAcrossTransitions_data()
{
    QTest::addColumn<bool>("descending");
    QTest::newRow("oldest first") << false;
    QTest::newRow("newest first") << true;
}

void MessageLabelsTest::clockAcrossTransitions()
{
    QFETCH(bool, descending);
    // Instants around New York's changes of 2024 and one day's end, each taken by the same
    // clock one after another, as the rows of a conversation are.
    QList<qint64> instants;
    for (const char *at : {"2024-03-10T06:59:00Z", "2024-03-10T07:00:00Z", "2024-03-10T07:01:00Z",
                           "2024-03-10T04:59:59Z", "2024-03-10T05:00:00Z", "2024-06-01T12:00:00Z",
                           "2024-11-03T05:59:00Z", "2024-11-03T06:00:00Z", "2024-11-03T06:30:00Z",
                           "2024-12-31T15:59:00Z", "2024-12-31T16:00:00Z", "2025-01-01T05:00:00Z"})
        instants << *parseMessageTime(QString::fromLatin1(at));
    std::sort(instants.begin(), instants.end());
    if (descending)
        std::reverse(instants.begin(), instants.end());
    const MessageClock clock;
    for (const qint64 instant : std::as_const(instants)) {
        const QDateTime local = QDateTime::fromMSecsSinceEpoch(instant).toLocalTime();
        const MessageClock::Local shown = clock.local(instant);
        QCOMPARE(shown.date, local.date());
        QCOMPARE(shown.hour, local.time().hour());
        QCOMPARE(shown.minute, local.time().minute());
        // The next day begins at the next local midnight.
        const QDateTime midnight = local.date().addDays(1).startOfDay();
        QCOMPARE(clock.nextDay(instant), midnight.toMSecsSinceEpoch());
    }
}

void MessageLabelsTest::fileIcon_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<FileIconKind>("kind");

    QTest::newRow("upper case") << "报告.PDF" << FileIconKind::Pdf;
    QTest::newRow("lower case") << "报告.pdf" << FileIconKind::Pdf;
    QTest::newRow("word") << "论文.docx" << FileIconKind::Document;
    QTest::newRow("spreadsheet") << "成绩.csv" << FileIconKind::Spreadsheet;
    QTest::newRow("slides") << "答辩.pptx" << FileIconKind::Slides;
    QTest::newRow("image") << "photo.JPeG" << FileIconKind::Image;
    QTest::newRow("audio") << "voice.m4a" << FileIconKind::Audio;
    QTest::newRow("video") << "clip.webm" << FileIconKind::Video;
    QTest::newRow("last extension counts") << "backup.tar.gz" << FileIconKind::Archive;
    QTest::newRow("code") << "main.py" << FileIconKind::Code;
    QTest::newRow("text") << "README.md" << FileIconKind::Text;
    QTest::newRow("unknown") << "setup.exe" << FileIconKind::Generic;
    QTest::newRow("no dot") << "Makefile" << FileIconKind::Generic;
    QTest::newRow("trailing dot") << "notes." << FileIconKind::Generic;
    QTest::newRow("whole name is an extension") << "PDF" << FileIconKind::Pdf;
}

void MessageLabelsTest::fileIcon()
{
    QFETCH(QString, name);
    QFETCH(FileIconKind, kind);

    QCOMPARE(zhixiu::fileIcon(name), kind);
}

void MessageLabelsTest::everyKindHasItsOwnGlyph()
{
    QSet<ui::Icon> glyphs;
    for (int kind = int(FileIconKind::Pdf); kind <= int(FileIconKind::Generic); ++kind)
        glyphs.insert(fileIconGlyph(FileIconKind(kind)));
    QCOMPARE(glyphs.size(), int(FileIconKind::Generic) + 1);
}

void MessageLabelsTest::fileSize_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("zero") << qint64(0) << "0 B";
    QTest::newRow("largest in bytes") << qint64(1023) << "1023 B";
    QTest::newRow("one kilobyte") << qint64(1024) << "1.0 KB";
    QTest::newRow("one and a half") << qint64(1536) << "1.5 KB";
    QTest::newRow("largest in kilobytes") << qint64(1048575) << "1024.0 KB";
    QTest::newRow("one megabyte") << qint64(1048576) << "1.0 MB";
    QTest::newRow("no gigabytes") << qint64(3) * 1024 * 1024 * 1024 << "3072.0 MB";
}

void MessageLabelsTest::fileSize()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);

    QCOMPARE(zhixiu::fileSize(bytes), text);
}

void MessageLabelsTest::shownName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("plain") << QStringLiteral("年度报告.pdf") << QStringLiteral("年度报告.pdf");
    QTest::newRow("right-to-left override")
        << QStringLiteral("invoice\u202Efdp.exe") << QStringLiteral("invoicefdp.exe");
    QTest::newRow("isolates and marks")
        << QStringLiteral("\u2066a\u2069\u200Fb\u061C.txt") << QStringLiteral("ab.txt");
    QTest::newRow("controls") << QStringLiteral("a\nb\tc\u0085.txt") << QStringLiteral("abc.txt");
    QTest::newRow("zero-width and other format characters")
        << QStringLiteral("ro\u200Bo\u2060t\uFEFF\u00AD") << QStringLiteral("root");
    QTest::newRow("line and paragraph separators")
        << QStringLiteral("a\u2028b\u2029c") << QStringLiteral("abc");
    QTest::newRow("outside the basic plane")
        << QStringLiteral("猫😀.png") << QStringLiteral("猫😀.png");
    QTest::newRow("right-to-left script stays")
        << QStringLiteral("\u0645\u0644\u0641.txt") << QStringLiteral("\u0645\u0644\u0641.txt");
}

void MessageLabelsTest::shownName()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QCOMPARE(zhixiu::shownName(name), shown);
}

QTEST_GUILESS_MAIN(MessageLabelsTest)
#include "message_labels_test.moc"
