/*
 * Feeds AgentMarkdown with deeply nested, oversized, malformed and random replies and checks that
 * it copes without losing text. Each test builds the widget from a string and at once searches its
 * children: TableGrid holds tables shown as grids, TextBlock holds the other text, including
 * tables too large for a grid. The checks then bound the number of grid cells and look for a known
 * text in what is shown. The random test compares nothing and passes if building and painting come
 * to an end without a crash.
 */
#include "text/agent_markdown.h"
#include "text/selectable_text.h"
#include "text/table_grid.h"
#include "text/text_block.h"

#include <QPixmap>
#include <QTest>

#include <random>

using namespace zhixiu;

namespace {

// Lays the reply out at a chat card's width and paints it, as the conversation would.
void renderFully(AgentMarkdown &markdown)
{
    // std::max keeps the widget at least one pixel high whatever heightForWidth returns. The
    // pixmap below is only 240 high, so of a taller reply just the top is painted.
    markdown.resize(360, std::max(1, markdown.heightForWidth(360)));
    QPixmap target(360, 240);
    markdown.render(&target);
}

QString repeated(const QString &piece, int times)
{
    return piece.repeated(times);
}

// Pieces that open and close every construct the parser knows, in no particular order.
const QStringList &fragments()
{
    // The characters built from numbers are ones a literal can't carry well or would hide: NUL,
    // the two halves of a surrogate pair, and the right-to-left override U+202E. The halves are
    // separate pieces, so they mostly appear alone, but 0xD800 followed by 0xDC00 forms a valid
    // pair.
    static const QStringList pieces = {
        QStringLiteral("# "),       QStringLiteral("###### "),
        QStringLiteral("> "),       QStringLiteral("- "),
        QStringLiteral("1. "),      QStringLiteral("7) "),
        QStringLiteral("  "),       QStringLiteral("    "),
        QStringLiteral("\t"),       QStringLiteral("\n"),
        QStringLiteral("\n\n"),     QStringLiteral("```"),
        QStringLiteral("~~~"),      QStringLiteral("`"),
        QStringLiteral("*"),        QStringLiteral("**"),
        QStringLiteral("_"),        QStringLiteral("~~"),
        QStringLiteral("["),        QStringLiteral("]"),
        QStringLiteral("]("),       QStringLiteral(")"),
        QStringLiteral("!["),       QStringLiteral("<"),
        QStringLiteral(">"),        QStringLiteral("|"),
        QStringLiteral("|---|"),    QStringLiteral(":-:|"),
        QStringLiteral("---"),      QStringLiteral("[^1]"),
        QStringLiteral("[^1]: "),   QStringLiteral("- [ ] "),
        QStringLiteral("- [x] "),   QStringLiteral("\\"),
        QStringLiteral("&amp;"),    QStringLiteral("&#0;"),
        QStringLiteral("www.a.cn"), QStringLiteral("https://x.org/"),
        QStringLiteral("a@b.cn"),   QStringLiteral("javascript:"),
        QStringLiteral("<div>"),    QStringLiteral("</div>"),
        QStringLiteral("<!--"),     QStringLiteral("你好"),
        QStringLiteral("word"),     QString(QChar(0)),
        QString(QChar(0xFFFD)),     QString(QChar(0xD800)),
        QString(QChar(0xDC00)),     QString(QChar(0x202E)),
        QStringLiteral("😀"),        QString(QChar::LineSeparator),
        QStringLiteral("\r\n"),     QStringLiteral("\r"),
    };
    return pieces;
}

} // namespace

class MarkdownRobustnessTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void hostileShapes_data();
    void hostileShapes();
    void invalidUtf8IsReplaced();
    void tableBoundHoldsWhateverTheLineEnds_data();
    void tableBoundHoldsWhateverTheLineEnds();
    void oversizedTableShowsAsText();
    void largeTableIsOneWidget();
    void longRepliesKeepAllText();
    void randomInputs();
};

void MarkdownRobustnessTest::hostileShapes_data()
{
    QTest::addColumn<QString>("markdown");
    // A text that must still be shown somewhere in the reply.
    QTest::addColumn<QString>("kept");

    // Here and below, + binds tighter than <<, so the pieces are joined first and each row gets
    // exactly two values.
    QTest::newRow("deep quotes") << repeated(QStringLiteral(">"), 20000) + QStringLiteral(" 末尾")
                                 << QStringLiteral("末尾");
    // Each item is indented two spaces more than the one before, so item 399 starts after 798
    // spaces. Looking for it proves that the deepest level is still shown.
    QString lists;
    for (int depth = 0; depth < 400; ++depth)
        lists += QString(depth * 2, QLatin1Char(' ')) + QStringLiteral("- 项%1\n").arg(depth);
    QTest::newRow("deep lists") << lists << QStringLiteral("项399");
    // Each repeat opens a quote, a bullet and a numbered item, so 3000 repeats ask for 9000 nested
    // containers on one line.
    QTest::newRow("deep mixed") << repeated(QStringLiteral("> - 1. "), 3000)
            + QStringLiteral("末尾")
                                << QStringLiteral("末尾");
    QTest::newRow("deep emphasis")
        << repeated(QStringLiteral("*a_"), 20000) + repeated(QStringLiteral("_*"), 20000)
        << QStringLiteral("a");
    QTest::newRow("deep links") << repeated(QStringLiteral("[a"), 20000)
            + repeated(QStringLiteral("](http://x)"), 20000)
                                << QStringLiteral("a");
    // No closing bracket ever comes, so the markers must stay as plain text.
    QTest::newRow("brackets") << repeated(QStringLiteral("!["), 50000) << QStringLiteral("![");
    QTest::newRow("unterminated fence")
        << QStringLiteral("```\n") + repeated(QStringLiteral("x\n"), 5000) << QStringLiteral("x");
    // The array form keeps the NULs: sizeof less one drops only the terminator the compiler adds,
    // while fromUtf8 without a length would stop after "a".
    static const char withNuls[] = "a\0b **\0** `\0`\n\n\0";
    QTest::newRow("nul bytes") << QString::fromUtf8(withNuls, sizeof withNuls - 1)
                               << QStringLiteral("b");
    QTest::newRow("lone surrogates") << QString(QChar(0xD800)) + QStringLiteral("**末尾")
            + QChar(0xDFFF) << QStringLiteral("末尾");
    // The header and one row make 2000 x 2 = 4000 cells, well under the total checked in
    // hostileShapes, yet the table must come out as text. Grid cells are joined there without a
    // separator, and none holds " | ", so "h | h" can only come from a TextBlock.
    QTest::newRow("wide table") << QStringLiteral("|") + repeated(QStringLiteral("h|"), 2000)
            + QStringLiteral("\n|") + repeated(QStringLiteral("-|"), 2000) + QStringLiteral("\n|")
            + repeated(QStringLiteral("c|"), 2000)
                                << QStringLiteral("h | h");
    // 24 KB that would make the parser fill nine million cells.
    QTest::newRow("wide and tall table")
        << QStringLiteral("前言\n\n|") + repeated(QStringLiteral("h|"), 3000)
            + QStringLiteral("\n|") + repeated(QStringLiteral("-|"), 3000) + QStringLiteral("\n")
            + repeated(QStringLiteral("|c\n"), 3000) + QStringLiteral("\n后记")
        << QStringLiteral("后记");
    // Each three-character line becomes a row padded to 60 cells, so 15000 characters ask for 60 x
    // 5001 = 300060 cells. The empty line before the last word ends the table; without it that
    // word would be one more row.
    QTest::newRow("tall table of many short rows")
        << QStringLiteral("|") + repeated(QStringLiteral("h|"), 60) + QStringLiteral("\n|")
            + repeated(QStringLiteral("-|"), 60) + QStringLiteral("\n")
            + repeated(QStringLiteral("|c\n"), 5000) + QStringLiteral("\n后记")
        << QStringLiteral("后记");
    // The cell text may turn up in a grid or in a text block; the test accepts both.
    QTest::newRow("table inside deep quotes") << repeated(QStringLiteral(">"), 30)
            + QStringLiteral(" |a|b|\n") + repeated(QStringLiteral(">"), 30)
            + QStringLiteral(" |-|-|\n") + repeated(QStringLiteral(">"), 30)
            + QStringLiteral(" |格|子|") << QStringLiteral("格");
    QTest::newRow("long line") << repeated(QStringLiteral("长"), 200000) << QStringLiteral("长长");
    // Each piece is four characters, so the bold text starts after 1.2 million. The asterisks are
    // part of the expected text: the tail must be shown, but as it was written.
    QTest::newRow("past the parsed length") << repeated(QStringLiteral("段落\n\n"), 300000)
            + QStringLiteral("**末尾**") << QStringLiteral("**末尾**");
    QTest::newRow("long list") << repeated(QStringLiteral("- 项\n"), 10000) << QStringLiteral("项");
    QTest::newRow("many paragraphs")
        << repeated(QStringLiteral("段落\n\n"), 3000) << QStringLiteral("段落");
}

void MarkdownRobustnessTest::hostileShapes()
{
    QFETCH(QString, markdown);
    QFETCH(QString, kept);

    AgentMarkdown rendered(markdown, nullptr);
    renderFully(rendered);
    // Counts the cells of all grids together and gathers every shown text. Grid texts come before
    // block texts whatever their order in the reply, so only contains() makes sense on the result.
    qsizetype cells = 0;
    QString shown;
    for (const TableGrid *grid : rendered.findChildren<TableGrid *>()) {
        // Widened before the multiplication, so that a huge grid is counted and doesn't overflow
        // int.
        cells += qsizetype(grid->rowCount()) * grid->columnCount();
        for (int row = 0; row < grid->rowCount(); ++row) {
            for (int column = 0; column < grid->columnCount(); ++column)
                shown += grid->cell(row, column).text;
        }
    }
    for (const TextBlock *block : rendered.findChildren<TextBlock *>())
        shown += block->text();
    QVERIFY2(cells <= 50000, qPrintable(QString::number(cells)));
    QVERIFY(shown.contains(kept));
}

void MarkdownRobustnessTest::invalidUtf8IsReplaced()
{
    // fromUtf8 does the replacing, before the parser sees the text. The bytes ff and fe, the lead
    // byte c3 without its continuation and the stray continuation 80 give one U+FFFD each. The
    // bold markers next to them must still be recognised and disappear.
    AgentMarkdown rendered(QString::fromUtf8("a\xff\xfe **b\xc3** c\x80"), nullptr);
    const auto *block = rendered.findChild<TextBlock *>();
    QVERIFY(block);
    QCOMPARE(block->text(), QStringLiteral("a\uFFFD\uFFFD b\uFFFD c\uFFFD"));
}

// A reply holding a table of `columns` columns and `rows` rows of one cell each, after
// `afterDelimiter`; every line ends in `end` and starts with `prefix`.
QString tableReply(int columns, int rows, const QString &end, const QString &afterDelimiter = {},
                   const QString &prefix = {})
{
    // With 3 columns and 2 rows this gives "|h|h|h|", "|-|-|-|" and two lines "|c", which the
    // parser pads to three cells each.
    QString table = prefix + repeated(QStringLiteral("|h"), columns) + QStringLiteral("|") + end
        + prefix + repeated(QStringLiteral("|-"), columns) + QStringLiteral("|") + end
        + afterDelimiter;
    for (int row = 0; row < rows; ++row)
        table += prefix + QStringLiteral("|c") + end;
    // The blank lines carry no prefix, so a quoted table stands between two paragraphs outside the
    // quote.
    return QStringLiteral("前言") + end + end + table + end + end + QStringLiteral("后记");
}

// Sums the cells of all grids, header rows included; 0 means that no table is shown as a grid.
qsizetype cellsOf(const AgentMarkdown &rendered)
{
    qsizetype cells = 0;
    for (const TableGrid *grid : rendered.findChildren<TableGrid *>())
        cells += qsizetype(grid->rowCount()) * grid->columnCount();
    return cells;
}

void MarkdownRobustnessTest::tableBoundHoldsWhateverTheLineEnds_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<qsizetype>("cells");

    // These bring their own line break, since tableReply inserts afterDelimiter as it stands.
    const QString nbsp = QStringLiteral("\u00A0\n");
    const QString ideographic = QStringLiteral("\u3000\n");
    // The first element names std::pair and so fixes the type for the other two. In each pair the
    // first text is the spelling for the row's name, the second the real line ending.
    for (const auto &[name, end] : {std::pair {"\\n", "\n"}, {"\\r\\n", "\r\n"}, {"\\r", "\r"}}) {
        const QString lineEnd = QString::fromLatin1(end);
        // Three columns by a header and two rows: the delimiter line is no row of its own.
        QTest::addRow("small table, %s", name) << tableReply(3, 2, lineEnd) << qsizetype(3 * 3);
        // Past the bound of shown cells, and past the bound of what is parsed at all.
        QTest::addRow("100 x 600, %s", name) << tableReply(100, 600, lineEnd) << qsizetype(0);
        // 400 x 301 is 120400 cells, while the row above asks for 100 x 601 = 60100.
        QTest::addRow("400 x 300, %s", name) << tableReply(400, 300, lineEnd) << qsizetype(0);
    }
    // The parser does not take these lines for blank ones: the table goes on past them.
    QTest::newRow("U+3000 line") << tableReply(60, 1000, QStringLiteral("\n"), ideographic)
                                 << qsizetype(0);
    // The odd line counts as a row too: 60 x (1 + 1 + 1000) = 60120 cells. Code that took it for
    // the end of the table would miss the thousand rows after it.
    QTest::newRow("U+00A0 line") << tableReply(60, 1000, QStringLiteral("\n"), nbsp)
                                 << qsizetype(0);
    // Four rows: the header, the U+3000 line itself and the two rows after it.
    QTest::newRow("U+3000 line, small")
        << tableReply(3, 2, QStringLiteral("\n"), ideographic) << qsizetype(3 * 4);
    QTest::newRow("in a quote") << tableReply(100, 600, QStringLiteral("\n"), {},
                                              QStringLiteral("> "))
                                << qsizetype(0);
    // The quote marker must change neither the count of rows nor that of columns.
    QTest::newRow("in a quote, small")
        << tableReply(3, 2, QStringLiteral("\n"), {}, QStringLiteral("> ")) << qsizetype(3 * 3);
    QTest::newRow("in a quote, \\r")
        << tableReply(100, 600, QStringLiteral("\r"), {}, QStringLiteral("> ")) << qsizetype(0);
}

void MarkdownRobustnessTest::tableBoundHoldsWhateverTheLineEnds()
{
    QFETCH(QString, markdown);
    QFETCH(qsizetype, cells);

    AgentMarkdown rendered(markdown, nullptr);
    QCOMPARE(cellsOf(rendered), cells);
    QString shown;
    for (const TextBlock *block : rendered.findChildren<TextBlock *>())
        shown += block->text();
    // Checked in every row, so neither a grid nor a table turned into text may swallow the
    // paragraph behind it.
    QVERIFY(shown.contains(QStringLiteral("后记")));
}

void MarkdownRobustnessTest::oversizedTableShowsAsText()
{
    // Parsed, but too many cells for a grid: its rows become text, and what follows keeps its
    // formatting.
    AgentMarkdown rendered(QStringLiteral("|") + repeated(QStringLiteral("列|"), 100)
                               + QStringLiteral("\n|") + repeated(QStringLiteral("-|"), 100)
                               + QStringLiteral("\n|甲|乙\n\n**后记**"),
                           nullptr);
    // 100 columns by two rows is only 200 cells, so a small total alone doesn't earn a table a
    // grid.
    QCOMPARE(cellsOf(rendered), 0);
    const auto *block = rendered.findChild<TextBlock *>();
    QVERIFY(block);
    QVERIFY2(block->text().contains(QStringLiteral("列 | 列")), qPrintable(block->text()));
    // The row gave two cells of a hundred, and only those two are written, without separators for
    // the empty rest.
    QVERIFY(block->text().contains(QStringLiteral("\n甲 | 乙\n")));
    // The asterisks are gone, so this paragraph was parsed, and it shares the first block with the
    // table's text.
    QVERIFY(block->text().endsWith(QStringLiteral("\n后记")));
}

void MarkdownRobustnessTest::largeTableIsOneWidget()
{
    QString markdown = QStringLiteral("| 序号 | 名称 | 说明 |\n|---|---|---|\n");
    // A single arg() replaces every %1, so the row number fills all three places.
    for (int row = 0; row < 10000; ++row)
        markdown
            += QStringLiteral("| %1 | 行 **%1** | [链接](https://example.com/%1) |\n").arg(row);

    AgentMarkdown rendered(markdown, nullptr);
    const QList<TableGrid *> grids = rendered.findChildren<TableGrid *>();
    QCOMPARE(grids.size(), 1);
    // The header adds one row. With three columns that is 30003 cells, a large table that must
    // still be a grid.
    QCOMPARE(grids.front()->rowCount(), 10001);
    QCOMPARE(rendered.links().size(), 10000);
    // The grid holds the cell texts itself; a block per cell would mean tens of thousands of
    // widgets.
    QVERIFY(rendered.findChildren<TextBlock *>().isEmpty());
    renderFully(rendered);
}

void MarkdownRobustnessTest::longRepliesKeepAllText()
{
    QString markdown;
    for (int i = 0; i < 3000; ++i)
        markdown += QStringLiteral("- 第 %1 项\n").arg(i);
    markdown += QStringLiteral("\n结尾段落");

    AgentMarkdown rendered(markdown, nullptr);
    QString shown;
    for (const TextBlock *block : rendered.findChildren<TextBlock *>())
        shown += block->text();
    QVERIFY(shown.contains(QStringLiteral("第 0 项")));
    // The bullet is a character of the block's text, not something painted beside it.
    QVERIFY(shown.contains(QStringLiteral("• 第 2999 项")));
    QVERIFY(shown.endsWith(QStringLiteral("结尾段落")));
    // Guards against building several widgets per item: 3000 items and a paragraph must stay below
    // 10000 in all.
    QVERIFY(rendered.findChildren<QWidget *>().size() < 10000);
}

void MarkdownRobustnessTest::randomInputs()
{
    // The fixed seed repeats the same inputs on each run, so a failure can be reproduced. The
    // standard fixes the engine's numbers but not the distributions', so another standard library
    // may give other inputs.
    std::mt19937 random(20240615);
    const QStringList &pieces = fragments();
    // Both bounds are inclusive, hence the minus one; pieces.size() itself would index past the
    // end.
    std::uniform_int_distribution<qsizetype> pick(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(1, 120);
    // Drawn as int because the standard distribution doesn't accept char16_t. The range includes
    // surrogates, which then mostly stand alone.
    std::uniform_int_distribution<int> codeUnit(0, 0xFFFF);
    for (int round = 0; round < 3000; ++round) {
        QString markdown;
        const int count = length(random);
        for (int i = 0; i < count; ++i) {
            // Mostly syntax, sometimes any UTF-16 code unit at all.
            if (random() % 8 == 0)
                markdown += QChar(char16_t(codeUnit(random)));
            else
                markdown += pieces.at(pick(random));
        }
        AgentMarkdown rendered(markdown, nullptr);
        // Only every tenth reply, 300 in all, is also laid out and painted; the others are just
        // built.
        if (round % 10 == 0)
            renderFully(rendered);
    }
}

// Q_OBJECT stands in a .cpp file, so the generated moc code has to be included after the class for
// the test to link.
QTEST_MAIN(MarkdownRobustnessTest)
#include "markdown_robustness_test.moc"
