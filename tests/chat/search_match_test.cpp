/*
 * Checks message search in two steps: where a typed text lies within a string, and which parts of
 * a message record are searched at all. Both sides are folded before they are compared, so letter
 * case and full-width forms make no difference. The first table expects positions in the text; the
 * second turns a JSON record into one searchable text and expects only found or not found.
 */
#include "chat/chat_search.h"
#include "text/text_match.h"

#include <QTest>

#include <nlohmann/json.hpp>

using namespace zhixiu;

namespace {

// Writes ranges as "start-end" with the end exclusive, joined by commas, so a failed comparison
// shows readable positions. No ranges give an empty text.
QString rangesText(const QList<std::pair<int, int>> &ranges)
{
    QStringList parts;
    for (const auto &[start, end] : ranges)
        parts << QStringLiteral("%1-%2").arg(start).arg(end);
    return parts.join(QLatin1Char(','));
}

} // namespace

// What a search compares: folded text, where matches lie, and which parts of a message count.
class SearchMatchTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void matching_data();
    void matching();
    void searchedFields_data();
    void searchedFields();
};

void SearchMatchTest::matching_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("ranges");
    QTest::newRow("latin case") << "Hello World"
                                << "hELLO"
                                << "0-5";
    // Positions count in the text as written: two characters stand before the full-width letters,
    // which fill 2, 3 and 4.
    QTest::newRow("full-width text, half-width query") << "价格ＡＢＣ元"
                                                       << "abc"
                                                       << "2-5";
    QTest::newRow("full-width query") << "ABC abc"
                                      << "ａｂｃ"
                                      << "0-3,4-7";
    QTest::newRow("full-width digits") << "第１２３号"
                                       << "123"
                                       << "1-4";
    QTest::newRow("chinese substring, twice") << "你好世界，世界"
                                              << "世界"
                                              << "2-4,5-7";
    // The search goes on at the end of a match; overlapping matches would add 1-3.
    QTest::newRow("no overlap") << "aaaa"
                                << "aa"
                                << "0-2,2-4";
    // Positions are UTF-16 units, and the emoji takes two of them, so "Ab" starts at 2.
    QTest::newRow("after a surrogate pair") << "😀Ab"
                                            << "ab"
                                            << "2-4";
    QTest::newRow("absent") << "无关的话"
                            << "有"
                            << "";
    QTest::newRow("empty query") << "任何"
                                 << ""
                                 << "";
}

void SearchMatchTest::matching()
{
    QFETCH(QString, text);
    QFETCH(QString, typed);
    QFETCH(QString, ranges);
    // The caller folds the query, while the text goes in unfolded.
    QCOMPARE(rangesText(matchRanges(text, foldedForMatch(typed))), ranges);
    // The plain containment test must agree with the ranges. QString::contains is true for an
    // empty string, so an empty query is ruled out here by hand.
    QCOMPARE(foldedForMatch(text).contains(foldedForMatch(typed)) && !typed.isEmpty(),
             !ranges.isEmpty());
}

void SearchMatchTest::searchedFields_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("found");
    // The author decides: a user's asterisks are literal text and can be found, while the same
    // marks in a reply are formatting and cannot.
    QTest::newRow("user text as written")
        << R"({"author":"user","kind":"text","text":"**不是粗体**"})"
        << "**" << true;
    QTest::newRow("reply without its markdown")
        << R"({"author":"zhixiu","kind":"text","text":"**粗体** 和 `代码`"})"
        << "**" << false;
    QTest::newRow("reply's text")
        << R"({"author":"zhixiu","kind":"text","text":"**粗体** 和 `代码`"})"
        << "粗体 和 代码" << true;
    // In a raw string the \n stays a JSON escape; the parser turns it into the line breaks that
    // make this a code block.
    QTest::newRow("reply's code block")
        << R"({"author":"zhixiu","kind":"text","text":"看：\n\n```cpp\nint x = 1;\n```"})"
        << "int x" << true;
    QTest::newRow("fence is syntax")
        << R"({"author":"zhixiu","kind":"text","text":"看：\n\n```cpp\nint x = 1;\n```"})"
        << "```" << false;
    QTest::newRow("quoted preview")
        << R"({"author":"zhixiu","kind":"text","text":"好","reply_preview":{"id":"a","text":"明天的课"}})"
        << "明天的课" << true;
    QTest::newRow("quoted file name")
        << R"({"author":"zhixiu","kind":"text","text":"好","reply_preview":{"id":"a","filename":"课表.xlsx"}})"
        << "课表" << true;
    QTest::newRow("file name")
        << R"({"author":"user","kind":"file","filename":"报告.PDF","size":12})"
        << "报告.pdf" << true;
    QTest::newRow("document title") << R"({"author":"user","kind":"document","title":"读书笔记"})"
                                    << "笔记" << true;
    QTest::newRow("caption")
        << R"({"author":"user","kind":"file","filename":"a.png","caption":"操场的照片"})"
        << "操场" << true;
    // The kind decides which fields count, so a file name on a text message is ignored.
    QTest::newRow("a text message's stray file name")
        << R"({"author":"user","kind":"text","text":"你好","filename":"文件"})"
        << "文件" << false;
    // Both fields are searched, but searchableText must not join them directly, or the end of one
    // and the start of the next would form a false match.
    QTest::newRow("no match across fields")
        << R"({"author":"user","kind":"file","filename":"甲","caption":"乙"})"
        << "甲乙" << false;
}

void SearchMatchTest::searchedFields()
{
    QFETCH(QString, record);
    QFETCH(QString, typed);
    QFETCH(bool, found);
    // nlohmann reads UTF-8, which toStdString provides; a malformed record would throw here.
    const QString text = searchableText(nlohmann::ordered_json::parse(record.toStdString()));
    QCOMPARE(foldedForMatch(text).contains(foldedForMatch(typed)), found);
}

QTEST_GUILESS_MAIN(SearchMatchTest)
#include "search_match_test.moc"
