/*
 * Checks the Markdown export: the bytes rendered for a conversation, the name suggested for its
 * file, and what a folder holds after a write succeeds or fails. Conversations are parsed from
 * JSON text into a vector of records, and the clock is passed in as a fixed date. The write tests
 * each work in a temporary directory that disappears with them.
 */
#include "chat/markdown_export.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace zhixiu;
using json = nlohmann::ordered_json;

namespace {

// A helper that returns a value cannot use QVERIFY, so a missing file ends the whole run through
// qFatal.
QByteArray fixture(const QString &name)
{
    QFile file(QFINDTESTDATA(QStringLiteral("fixtures/") + name));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("missing fixture");
    return file.readAll();
}

std::vector<json> records(const char *text)
{
    const json parsed = json::parse(text);
    return std::vector<json>(parsed.begin(), parsed.end());
}

} // namespace

// The Markdown file of an export, its suggested name and how it is written.
class MarkdownExportTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fileMatchesTheFixture();
    void fileName_data();
    void fileName();
    void writeReplacesTheFileWhole();
    void failedWriteLeavesNoFile_data();
    void failedWriteLeavesNoFile();
};

void MarkdownExportTest::fileMatchesTheFixture()
{
    const std::vector<json> conversation
        = records(fixture(QStringLiteral("export_conversation.json")).constData());
    const QByteArray written
        = conversationMarkdown(conversation, QDateTime(QDate(2027, 1, 3), QTime(21, 15, 42)));
    QCOMPARE(written, fixture(QStringLiteral("export_conversation.md")));
    // Nothing of the service's own goes into the file.
    for (const char *secret :
         {"msg_000", "file_7f3a", "asset_91c2", "0123456789abcdef", "00000000000000c3"})
        QVERIFY2(!written.contains(secret), secret);
}

void MarkdownExportTest::fileName_data()
{
    QTest::addColumn<QString>("records");
    QTest::addColumn<QString>("name");
    // 16:30 UTC on the 15th is 00:30 on the 16th at UTC+8, so the expected 20261216 needs a zone
    // at least seven and a half hours ahead of UTC.
    QTest::newRow("newest message's local date")
        << R"([{"created_at":"2026-12-14T01:05:00.000Z"},{"created_at":"2026-12-15T16:30:00.000Z"}])"
        << "芷岫对话-20261216.md";
    QTest::newRow("newest with a date")
        << R"([{"created_at":"2026-12-14T01:05:00.000Z"},{"created_at":null}])"
        << "芷岫对话-20261214.md";
    QTest::newRow("no dates: today") << R"([{"text":"待发送"}])"
                                     << "芷岫对话-20270103.md";
}

void MarkdownExportTest::fileName()
{
    QFETCH(QString, records);
    QFETCH(QString, name);
    // The fetched string hides the helper of the same name, hence the leading colons.
    QCOMPARE(exportFileName(::records(records.toUtf8().constData()), QDate(2027, 1, 3)), name);
}

void MarkdownExportTest::writeReplacesTheFileWhole()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("芷岫对话-20261216.md"));
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // Longer than the new content, so any old bytes left behind would show up in the comparison.
    old.write(QByteArray(4096, 'x'));
    old.close();
    QCOMPARE(writeExport(path, "# 与芷岫的对话\n"), std::nullopt);
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("# 与芷岫的对话\n"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList {QFileInfo(path).fileName()});
}

void MarkdownExportTest::failedWriteLeavesNoFile_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("reason");
    QTest::newRow("folder that does not exist") << "missing/芷岫对话.md"
                                                << "无法在这个位置创建文件";
    QTest::newRow("name of a folder") << "folder"
                                      << "无法写入文件";
}

void MarkdownExportTest::failedWriteLeavesNoFile()
{
    QFETCH(QString, where);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
    QCOMPARE(writeExport(dir.filePath(where), QByteArray(100'000, 'a')),
             std::optional<QString>(reason));
    // Hidden files are listed too, so a leftover temporary file with a dot name would count; the
    // folder made above does not.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
}

QTEST_GUILESS_MAIN(MarkdownExportTest)
#include "markdown_export_test.moc"
