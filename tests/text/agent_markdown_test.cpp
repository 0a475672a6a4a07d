/*
 * Tests how Markdown becomes widgets in AgentMarkdown: text, rules, quotes, code and lists are
 * painted together as paragraphs of one TextBlock, while a table is a TableGrid of its own that
 * splits the run around it. Most tests render a string without a window and inspect paragraphs,
 * formats, markers and links. Those that need geometry, the mouse or notices use Shown, which puts
 * the widget in a visible window with a fake platform. Expected widths are computed from the
 * theme's fonts, so they don't depend on the machine's font.
 */
#include "memory_platform.h"
#include "text/agent_markdown.h"
#include "text/markdown_blocks.h"
#include "text/table_grid.h"
#include "text/text_block.h"
#include "ui/divider.h"
#include "ui/notice.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>

using namespace zhixiu;

namespace {

// The rendered blocks of a column, in order: the widgets of its layout, or of the reply itself.
QList<QWidget *> blocksOf(const QWidget *column)
{
    QList<QWidget *> out;
    // A column without a layout gives its direct children instead. Layout entries that aren't
    // widgets, such as stretches, are skipped.
    const QLayout *layout = column->layout();
    if (!layout)
        return column->findChildren<QWidget *>(Qt::FindDirectChildrenOnly);
    for (int i = 0; i < layout->count(); ++i) {
        if (QWidget *widget = layout->itemAt(i)->widget())
            out.append(widget);
    }
    return out;
}

QList<TextBlock *> textBlocks(const QWidget *root)
{
    // Searches at every depth, so text inside lists and quotes made of widgets is found too.
    return root->findChildren<TextBlock *>();
}

// The format of the character at `position`, as drawn.
QTextCharFormat formatAt(const StyledText &text, int position)
{
    for (const QTextLayout::FormatRange &range : text.formats) {
        // The range's end is exclusive: start 2 and length 2 cover positions 2 and 3. The first
        // range that matches wins, and a position without one gives an empty format.
        if (position >= range.start && position < range.start + range.length)
            return range.format;
    }
    return {};
}

const StyledText &firstText(const QWidget *root)
{
    // Needs at least one text block, as value(0) is null otherwise. The reference points into that
    // block and is invalid once the text is rebuilt.
    return textBlocks(root).value(0)->paragraph(0).text;
}

TextBlock *onlyText(const QWidget *root)
{
    const QList<TextBlock *> blocks = textBlocks(root);
    // Null for no block and for several, so a non-null result also shows that everything was
    // merged into one widget.
    return blocks.size() == 1 ? blocks.front() : nullptr;
}

int bodyWidth(const QString &text)
{
    // Rounded up to whole pixels, which is how the tests expect markers to reserve their width.
    return int(std::ceil(
        QFontMetricsF(ui::currentTheme().font(ui::TextRole::BodyMedium)).horizontalAdvance(text)));
}

// Inside a shown window, so that notices have a place to appear.
struct Shown
{
    // In the initialiser `markdown` is the parameter, in the body `this->markdown` is the widget.
    explicit Shown(const QString &markdown, int width = 480)
        : markdown(new AgentMarkdown(markdown, platform.urlOpener))
    {
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(this->markdown);
        // Takes up the spare height, so the column keeps the height of its blocks instead of
        // filling the 600 px.
        layout->addStretch();
        window.resize(width, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    // Declared first because the widget is built with its URL opener. It is also destroyed last,
    // after the window and everything in it.
    testing::MemoryPlatform platform;
    QWidget window;
    // Owned by `window`, which becomes its parent when the layout takes it.
    AgentMarkdown *markdown;
};

} // namespace

class AgentMarkdownTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void emptyTextRendersNothing();
    void spanStyles_data();
    void spanStyles();
    void rawHtmlStaysText_data();
    void rawHtmlStaysText();
    void imageShowsItsAlternativeText();
    void headingsUseTitleStyle();
    void blocksStackInOrder();
    void listMarkers_data();
    void listMarkers();
    void listItemsHoldTheirBlocks();
    void tablesInsideContainersStackWidgets();
    void codeBlockKeepsLinesInCard_data();
    void codeBlockKeepsLinesInCard();
    void codeScrollsSideways();
    void quoteHasNarrowRule();
    void tableShowsHeaderBoldAndScrollsSideways();
    void tableSelectionCopiesCells();
    void linkClickability_data();
    void linkClickability();
    void clickOpensLink();
    void failedOpenShowsNotice();
    void rebuildReplacesLinks();
    void selectionIsReported();
};

void AgentMarkdownTest::emptyTextRendersNothing()
{
    // No opener is needed where nothing is clicked.
    AgentMarkdown markdown(QString(), nullptr);
    QVERIFY(blocksOf(&markdown).isEmpty());
    QVERIFY(markdown.links().isEmpty());
}

void AgentMarkdownTest::spanStyles_data()
{
    // `styled` is searched in `text`, so its first occurrence there must be the styled one.
    // `property` is the QTextFormat id to look up and `value` what it must hold.
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("styled");
    QTest::addColumn<int>("property");
    QTest::addColumn<QVariant>("value");

    QTest::newRow("bold") << "前 **粗体** 后"
                          << "前 粗体 后"
                          << "粗体" << int(QTextFormat::FontWeight) << QVariant(700);
    QTest::newRow("italic") << "前 *斜体* 后"
                            << "前 斜体 后"
                            << "斜体" << int(QTextFormat::FontItalic) << QVariant(true);
    QTest::newRow("strike-through") << "前 ~~删除~~ 后"
                                    << "前 删除 后"
                                    << "删除" << int(QTextFormat::FontStrikeOut) << QVariant(true);
    // Bold and italic together; this row checks the italic half only.
    QTest::newRow("nested") << "***两者***"
                            << "两者"
                            << "两者" << int(QTextFormat::FontItalic) << QVariant(true);
    QTest::newRow("inline code") << "用 `ls -la` 看"
                                 << "用 ls -la 看"
                                 << "ls -la" << int(QTextFormat::FontFamilies)
                                 << QVariant(QStringList {ui::kAppFontFamily});
    // Only the first paragraph is compared, so the text of the note itself doesn't appear in the
    // expected text.
    QTest::newRow("footnote reference") << "正文[^1]\n\n[^1]: 注"
                                        << "正文1"
                                        << "1" << int(QTextFormat::TextVerticalAlignment)
                                        << QVariant(int(QTextCharFormat::AlignSuperScript));
}

void AgentMarkdownTest::spanStyles()
{
    QFETCH(QString, markdown);
    QFETCH(QString, text);
    QFETCH(QString, styled);
    QFETCH(int, property);
    QFETCH(QVariant, value);

    AgentMarkdown rendered(markdown, nullptr);
    // firstText() can't cope with a reply that has no text block.
    QVERIFY(!textBlocks(&rendered).isEmpty());
    const StyledText &shown = firstText(&rendered);
    QCOMPARE(shown.plainText(), text);
    // For "前 粗体 后" the styled part starts at 2, so positions 2 and 3 must have the property and
    // position 0 must not. Checking the first and the last character catches a range that is off
    // by one.
    const int at = int(text.indexOf(styled));
    QCOMPARE(formatAt(shown, at).property(property), value);
    QCOMPARE(formatAt(shown, at + int(styled.size()) - 1).property(property), value);
    if (at > 0)
        QVERIFY(!formatAt(shown, 0).hasProperty(property));
}

void AgentMarkdownTest::rawHtmlStaysText_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("text");

    QTest::newRow("inline") << "a <b>b</b> <img src=\"http://x/y.png\" onerror=\"alert(1)\">"
                            << "a <b>b</b> <img src=\"http://x/y.png\" onerror=\"alert(1)\">";
    QTest::newRow("block") << "<script>\nalert(1)\n</script>"
                           << "<script>\nalert(1)\n</script>";
    // Entities are decoded once and the result is not read as markup again, so "&lt;i&gt;" ends as
    // the visible text "<i>".
    QTest::newRow("entity") << "&lt;i&gt; &amp; &#x41;"
                            << "<i> & A";
}

void AgentMarkdownTest::rawHtmlStaysText()
{
    QFETCH(QString, markdown);
    QFETCH(QString, text);

    AgentMarkdown rendered(markdown, nullptr);
    const TextBlock *block = onlyText(&rendered);
    QVERIFY(block);
    QCOMPARE(block->text(), text);
    // No formats at all, so the tags were neither applied nor highlighted.
    QVERIFY(block->paragraph(0).text.formats.isEmpty());
}

void AgentMarkdownTest::imageShowsItsAlternativeText()
{
    AgentMarkdown rendered(
        QStringLiteral("看 ![校园 *风景*](https://example.com/a.png) 和 ![](x.png)"), nullptr);
    // The alternative text keeps its words and loses its emphasis marks. An empty one still leaves
    // the frame "[图片：]", so the reader sees that a picture was there.
    QCOMPARE(onlyText(&rendered)->text(), QStringLiteral("看 [图片：校园 风景] 和 [图片：]"));
    // The image's address is not offered as a link either.
    QVERIFY(rendered.links().isEmpty());
}

void AgentMarkdownTest::headingsUseTitleStyle()
{
    AgentMarkdown rendered(QStringLiteral("### 标题\n\n正文"), nullptr);
    const TextBlock *block = onlyText(&rendered);
    QVERIFY(block);
    // Heading and body are two paragraphs of one widget, told apart by font.
    QCOMPARE(block->paragraphCount(), 2);
    const ui::Theme &theme = ui::currentTheme();
    QCOMPARE(block->paragraph(0).font, theme.font(ui::TextRole::TitleMedium));
    QCOMPARE(block->paragraph(1).font, theme.font(ui::TextRole::BodyMedium));
    QCOMPARE(block->paragraph(1).gapBefore, 8);
}

void AgentMarkdownTest::blocksStackInOrder()
{
    // The table is what divides this text: the paragraph, rule, quote and indented code before it
    // form one widget, the table a second and the list after it a third.
    Shown shown(QStringLiteral("一\n\n---\n\n> 引\n\n    code\n\n| a |\n|---|\n| 1 |\n\n- 项"));
    const QList<QWidget *> blocks = blocksOf(shown.markdown);
    QCOMPARE(blocks.size(), 3);
    // A column as tall as its blocks, 8 px between them, each as wide as the column.
    for (int i = 0; i < blocks.size(); ++i) {
        // QRect::bottom() is the last row inside the rectangle, so 1 is added to get the first
        // free one. A block at 0 with height 100 has bottom 99, and the next starts at 108.
        QCOMPARE(blocks[i]->y(), i == 0 ? 0 : blocks[i - 1]->geometry().bottom() + 1 + 8);
        QCOMPARE(blocks[i]->width(), shown.markdown->width());
        // The layout must give each block exactly the height it asks for at this width, neither
        // stretched nor cut.
        QCOMPARE(blocks[i]->height(), blocks[i]->heightForWidth(shown.markdown->width()));
    }
    // No space is left below the last block.
    QCOMPARE(shown.markdown->height(), blocks.last()->geometry().bottom() + 1);

    // Everything up to the table is painted by one widget, 8 px between the blocks.
    const auto *run = qobject_cast<TextBlock *>(blocks[0]);
    QVERIFY(run);
    using Kind = TextParagraph::Kind;
    const QList<std::pair<Kind, QString>> expected = {
        {Kind::Text, QStringLiteral("一")},
        {Kind::Rule, QString()},
        {Kind::Text, QStringLiteral("引")},
        {Kind::Code, QStringLiteral("code")},
    };
    QCOMPARE(run->paragraphCount(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        // The quote is an ordinary text paragraph here; its rule is kept separately, in the
        // block's quote bars.
        QCOMPARE(run->paragraph(i).kind, expected[i].first);
        QCOMPARE(run->paragraph(i).text.plainText(), expected[i].second);
        if (i > 0)
            QCOMPARE(run->paragraph(i).gapBefore, 8);
    }
    QVERIFY(qobject_cast<TableGrid *>(blocks[1]));
    const auto *item = qobject_cast<TextBlock *>(blocks[2]);
    QVERIFY(item);
    QCOMPARE(item->paragraph(0).markers.value(0).text, QStringLiteral("• "));
}

void AgentMarkdownTest::listMarkers_data()
{
    QTest::addColumn<QString>("markdown");
    // Each item's markers and text; check boxes written as ☐ and ☑.
    QTest::addColumn<QStringList>("items");

    QTest::newRow("bullets") << "- 甲\n- 乙" << QStringList({"• 甲", "• 乙"});
    // Only the first number counts and the rest follow it: 3, 4, 9 in the source is shown as 3, 4,
    // 5.
    QTest::newRow("numbered from 3")
        << "3. 甲\n4. 乙\n9. 丙" << QStringList({"3. 甲", "4. 乙", "5. 丙"});
    QTest::newRow("numbered from 0") << "0. 甲\n1. 乙" << QStringList({"0. 甲", "1. 乙"});
    // A task item keeps its bullet and gets the box after it; a capital X means done as well.
    QTest::newRow("task items") << "- [ ] 写作业\n- [x] 交报告\n- [X] 复习\n- 普通"
                                << QStringList({"• ☐写作业", "• ☑交报告", "• ☑复习", "• 普通"});
    QTest::newRow("numbered task items")
        << "2. [ ] 甲\n3. [x] 乙" << QStringList({"2. ☐甲", "3. ☑乙"});
    // The inner item shows its own markers only. Those of the outer item stay with the outer
    // paragraph.
    QTest::newRow("task item holding a list")
        << "- [x] 外\n  - [ ] 内" << QStringList({"• ☑外", "• ☐内"});
}

void AgentMarkdownTest::listMarkers()
{
    QFETCH(QString, markdown);
    QFETCH(QStringList, items);

    AgentMarkdown rendered(markdown, nullptr);
    const TextBlock *list = onlyText(&rendered);
    QVERIFY(list);
    const qreal capHeight
        = QFontMetricsF(ui::currentTheme().font(ui::TextRole::BodyMedium)).capHeight();
    QStringList shown;
    for (int i = 0; i < list->paragraphCount(); ++i) {
        const TextParagraph &paragraph = list->paragraph(i);
        QString line;
        // The leftmost position that the next marker, or finally the text, may take without
        // overlapping what came before.
        int textStart = 0;
        for (const TextParagraph::Marker &marker : paragraph.markers) {
            // Each marker stands right of the one before it, and the text right of them all.
            QVERIFY(marker.x >= textStart);
            // A box has no text of its own, so the character ☐ or ☑ is put into the line for it,
            // to match the notation of the rows.
            switch (marker.check) {
            case TaskCheck::None:
                line += marker.text;
                textStart = marker.x + bodyWidth(marker.text);
                break;
            case TaskCheck::Open:
            case TaskCheck::Done:
                line += marker.check == TaskCheck::Open ? QStringLiteral("☐") : QStringLiteral("☑");
                // The box is at least as wide as a capital letter is tall.
                textStart = marker.x + int(std::ceil(capHeight));
                break;
            }
        }
        // The indent is measured from the block's left edge, not from the last marker, so it can
        // be compared with `textStart` directly.
        QVERIFY(paragraph.indent >= textStart);
        shown << line + paragraph.text.plainText();
    }
    QCOMPARE(shown, items);
}

void AgentMarkdownTest::listItemsHoldTheirBlocks()
{
    // The two leading spaces make the second paragraph and the inner list part of the first item.
    AgentMarkdown rendered(QStringLiteral("- 第一段\n\n  第二段\n  - 内层\n- 下一项"), nullptr);
    const TextBlock *list = onlyText(&rendered);
    QVERIFY(list);
    QCOMPARE(list->paragraphCount(), 4);
    // The width that one list level adds: the inner item has its marker at one `bullet` and its
    // text at two.
    const int bullet
        = int(std::ceil(QFontMetricsF(ui::currentTheme().font(ui::TextRole::BodyMedium))
                            .horizontalAdvance(QStringLiteral("• "))));
    struct Expected
    {
        const char *text;
        int indent;
        int gap;
        QList<TextParagraph::Marker> markers;
    };
    const QList<Expected> expected = {
        {"第一段", bullet, 0, {{QStringLiteral("• "), 0}}},
        // The item's own blocks stand under each other beside the marker, 8 px apart.
        {"第二段", bullet, 8, {}},
        {"内层", 2 * bullet, 8, {{QStringLiteral("• "), bullet}}},
        // Items follow each other without a gap.
        {"下一项", bullet, 0, {{QStringLiteral("• "), 0}}},
    };
    for (int i = 0; i < expected.size(); ++i) {
        const TextParagraph &paragraph = list->paragraph(i);
        QCOMPARE(paragraph.text.plainText(), QString::fromUtf8(expected[i].text));
        QCOMPARE(paragraph.indent, expected[i].indent);
        // The item's second paragraph has no marker but the same indent, so it lines up under the
        // first.
        QCOMPARE(paragraph.markers.size(), expected[i].markers.size());
        for (int m = 0; m < paragraph.markers.size(); ++m) {
            QCOMPARE(paragraph.markers[m].text, expected[i].markers[m].text);
            QCOMPARE(paragraph.markers[m].x, expected[i].markers[m].x);
        }
        // The first paragraph has nothing above it, so its gap isn't compared.
        if (i > 0)
            QCOMPARE(paragraph.gapBefore, expected[i].gap);
    }
}

void AgentMarkdownTest::tablesInsideContainersStackWidgets()
{
    // Tables are widgets of their own, so a list or quote holding one is a column of widgets.
    const QString table = QStringLiteral("| a |\n  |---|\n  | 1 |");
    // The table text is indented by two spaces on each line to stay within the first list item.
    AgentMarkdown list(QStringLiteral("- 第一段\n\n  %1\n- [x] 下一项").arg(table), nullptr);
    QList<QWidget *> blocks = blocksOf(&list);
    QCOMPARE(blocks.size(), 1);
    const auto *items = qobject_cast<ListBlock *>(blocks[0]);
    QVERIFY(items);
    QCOMPARE(items->count(), 2);
    // Marker text and check box are separate here, unlike the marker list of a TextParagraph: item
    // 1 has a box, item 0 has none.
    QCOMPARE(items->marker(0), QStringLiteral("• "));
    QCOMPARE(items->check(0), TaskCheck::None);
    QCOMPARE(items->check(1), TaskCheck::Done);
    const QVBoxLayout *column = items->column(0);
    QCOMPARE(column->count(), 2);
    QCOMPARE(column->spacing(), 8);
    // The left margin leaves room for the marker beside the item's blocks, the same width as the
    // indent in a painted list.
    QCOMPARE(column->contentsMargins().left(), bodyWidth(QStringLiteral("• ")));
    QCOMPARE(qobject_cast<TextBlock *>(column->itemAt(0)->widget())->text(),
             QStringLiteral("第一段"));
    QVERIFY(qobject_cast<TableGrid *>(column->itemAt(1)->widget()));

    AgentMarkdown quote(QStringLiteral("> 引\n>\n> | a |\n> |---|\n> | 1 |"), nullptr);
    blocks = blocksOf(&quote);
    QCOMPARE(blocks.size(), 1);
    // A quote holding a table is a row of two entries: the rule, then a nested layout with the
    // quoted blocks.
    const QLayout *row = blocks[0]->layout();
    QCOMPARE(row->count(), 2);
    const auto *rule = qobject_cast<ui::Divider *>(row->itemAt(0)->widget());
    QVERIFY(rule);
    QCOMPARE(rule->orientation(), Qt::Vertical);
    QCOMPARE(rule->thickness(), 2);
    // The line is 2 px thick in a widget fixed at 16 px, so the content starts 16 px in, as it
    // does in a quote that is painted as text.
    QCOMPARE(rule->minimumWidth(), 16);
    QCOMPARE(rule->maximumWidth(), 16);
    const QLayout *quoted = row->itemAt(1)->layout();
    QCOMPARE(quoted->count(), 2);
    QCOMPARE(qobject_cast<TextBlock *>(quoted->itemAt(0)->widget())->text(), QStringLiteral("引"));
    QVERIFY(qobject_cast<TableGrid *>(quoted->itemAt(1)->widget()));
}

void AgentMarkdownTest::codeBlockKeepsLinesInCard_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("code");

    // The blank line and the indentation inside the code survive, while the spaces after the last
    // brace and the empty lines before the closing fence are dropped. The language name "js" isn't
    // shown.
    QTest::newRow("fenced") << "```js\nif (a) {\n\n  b();\n}  \n\n\n```"
                            << "if (a) {\n\n  b();\n}";
    // A fence that is never closed runs to the end of the text.
    QTest::newRow("unterminated fence") << "```\nline 1\nline 2\n"
                                        << "line 1\nline 2";
    QTest::newRow("html inside") << "```\n<b>x</b>\n```"
                                 << "<b>x</b>";
}

void AgentMarkdownTest::codeBlockKeepsLinesInCard()
{
    QFETCH(QString, markdown);
    QFETCH(QString, code);

    AgentMarkdown rendered(markdown, nullptr);
    const TextBlock *text = onlyText(&rendered);
    QVERIFY(text);
    QCOMPARE(text->paragraphCount(), 1);
    const TextParagraph &paragraph = text->paragraph(0);
    QCOMPARE(paragraph.kind, TextParagraph::Kind::Code);
    QCOMPARE(paragraph.text.plainText(), code);
    // Nothing inside the code is styled, so the tags in the "html inside" row stay plain
    // characters.
    QVERIFY(paragraph.text.formats.isEmpty());
    QCOMPARE(paragraph.font.families(), QStringList {ui::kAppFontFamily});
    // The card: the lines as they would stand as text, and a 10 px inset all round.
    const TextBlock lines({{paragraph.text, paragraph.font}});
    // At 2000 px these short lines don't wrap and need no scroll bar, so the difference is just
    // the inset: 10 px above and 10 px below.
    QCOMPARE(text->heightForWidth(2000), lines.heightForWidth(2000) + 20);
}

void AgentMarkdownTest::codeScrollsSideways()
{
    // 208 characters without a useful place to break, far wider than the 300 px window.
    const QString line = QStringLiteral("let x = ") + QString(200, QLatin1Char('a'));
    Shown shown(QStringLiteral("前\n\n```\n%1\n```\n\n后").arg(line), 300);
    TextBlock *text = onlyText(shown.markdown);
    QVERIFY(text);
    QCOMPARE(text->paragraph(1).kind, TextParagraph::Kind::Code);
    // Scroll bars are looked up by paragraph index; 1 is the code between the two texts.
    QScrollBar *bar = text->codeScrollBar(1);
    QVERIFY(bar);
    QTRY_VERIFY(bar->isVisible());
    QVERIFY(bar->maximum() > 0);
    // Under the code inside the card, 10 px from its edges; the line is not wrapped.
    QCOMPARE(bar->x(), 10);
    // The card's 10 px inset is taken off on both sides.
    QCOMPARE(bar->width(), text->width() - 20);
    // The whole line is in the text although only part of it is in view.
    QCOMPARE(text->text(), QStringLiteral("前\n%1\n后").arg(line));

    // A vertical wheel turn is the conversation's, a sideways one the code's.
    const QPoint over = bar->geometry().center() - QPoint(0, bar->height());
    // `over` lies one bar height above the bar's centre, so on the code itself. A delta of -120 is
    // one notch of a common wheel.
    QWheelEvent down(over, text->mapToGlobal(over), {}, QPoint(0, -120), Qt::NoButton, {},
                     Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(text, &down);
    // An event that isn't accepted goes on to the parent widget, which lets the surrounding view
    // scroll.
    QVERIFY(!down.isAccepted());
    QCOMPARE(bar->value(), 0);
    QWheelEvent sideways(over, text->mapToGlobal(over), {}, QPoint(-120, 0), Qt::NoButton, {},
                         Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(text, &sideways);
    QVERIFY(bar->value() > 0);

    // Wide enough: no bar, nothing reserved for it.
    const int narrowHeight = text->height();
    shown.window.resize(2400, 600);
    QTRY_VERIFY(!bar->isVisible());
    // The hidden bar's own size hint is used, which must be exactly the height given back.
    QCOMPARE(text->height(), narrowHeight - bar->sizeHint().height());
}

void AgentMarkdownTest::quoteHasNarrowRule()
{
    // The paragraphs are 0 前, 1 一, 2 二 and 3 后, of which 1 and 2 are quoted.
    AgentMarkdown rendered(QStringLiteral("前\n\n> 一\n>\n> - 二\n\n后"), nullptr);
    const TextBlock *text = onlyText(&rendered);
    QVERIFY(text);
    QCOMPARE(text->paragraphCount(), 4);
    // The quoted blocks stand 16 px in, beside a rule that spans exactly them.
    QCOMPARE(text->paragraph(1).indent, 16);
    // Insets add up: 16 px for the quote, then the bullet's width. The bullet itself stands at 16.
    QCOMPARE(text->paragraph(2).indent, 16 + bodyWidth(QStringLiteral("• ")));
    QCOMPARE(text->paragraph(2).markers.value(0).x, 16);
    QCOMPARE(text->paragraph(3).indent, 0);
    QCOMPARE(text->quoteBars().size(), 1);
    const QuoteBar bar = text->quoteBars().front();
    QCOMPARE(bar.x, 0);
    // `first` and `last` are paragraph indexes, both included.
    QCOMPARE(bar.first, 1);
    QCOMPARE(bar.last, 2);
}

void AgentMarkdownTest::tableShowsHeaderBoldAndScrollsSideways()
{
    const QString wide = QStringLiteral("开头") + QStringLiteral("很长的内容").repeated(10)
        + QStringLiteral("末尾");
    // The last row has one cell for two columns; the missing one must come out empty rather than
    // shorten the grid.
    Shown shown(QStringLiteral("| 课程 | 备注 |\n|---|---|\n| 数学 | %1 |\n| 英语 |").arg(wide),
                320);
    auto *grid = shown.markdown->findChild<TableGrid *>();
    QVERIFY(grid);
    // The header counts as row 0, so there are three rows.
    QCOMPARE(grid->rowCount(), 3);
    QCOMPARE(grid->columnCount(), 2);
    QCOMPARE(grid->cell(0, 1).plainText(), QStringLiteral("备注"));
    QCOMPARE(formatAt(grid->cell(0, 0), 0).fontWeight(), 700);
    // Body cells carry no weight at all, not even a normal one, so bold comes from the header
    // alone.
    QVERIFY(!formatAt(grid->cell(1, 0), 0).hasProperty(QTextFormat::FontWeight));
    QCOMPARE(grid->cell(2, 1).plainText(), QString());
    QCOMPARE(grid->borderColor(), ui::currentTheme().colors.outlineVariant);

    QScrollBar *bar = grid->scrollBar();
    QVERIFY(bar);
    QTRY_VERIFY(bar->isVisible());
    // The bar's range is the part that doesn't fit: a grid 700 px wide in a widget of 300 px
    // scrolls by 400.
    QCOMPARE(bar->maximum(), grid->gridSize().width() - grid->width());
    // The whole grid is in view vertically, the bar below it.
    QCOMPARE(grid->height(), grid->gridSize().height() + bar->height());
    QCOMPARE(bar->y(), grid->gridSize().height());
    // Scrolled to the end, the end of the wide cell is under the mouse at the right edge.
    bar->setValue(bar->maximum());
    // Half the height of three rows falls in the middle one, row 1, which holds the wide cell.
    const int middle = grid->gridSize().height() / 2;
    // Press, move and release make a drag from 30 px to 2 px before the right edge, so a few of
    // the last characters get selected.
    QTest::mousePress(grid, Qt::LeftButton, {}, QPoint(grid->width() - 30, middle));
    QTest::mouseMove(grid, QPoint(grid->width() - 2, middle));
    QTest::mouseRelease(grid, Qt::LeftButton, {}, QPoint(grid->width() - 2, middle));
    // Checked first because endsWith() is also true for an empty selection. Without the scroll
    // offset in the hit test, the text would come from further left in the cell.
    QVERIFY(grid->hasSelection());
    QVERIFY2(wide.endsWith(grid->selectedText()), qPrintable(grid->selectedText()));

    // Wide enough: no bar, nothing reserved for it.
    shown.window.resize(1400, 600);
    QTRY_VERIFY(!bar->isVisible());
    // The bar's height is given back, as with code.
    QCOMPARE(grid->height(), grid->gridSize().height());
}

void AgentMarkdownTest::tableSelectionCopiesCells()
{
    AgentMarkdown rendered(QStringLiteral("| a | b |\n|---|---|\n| 1 | **2** |"), nullptr);
    auto *grid = rendered.findChild<TableGrid *>();
    grid->selectAll();
    // Cells are joined by tabs and rows by line breaks, and the bold marks are gone, so the copy
    // can be pasted into a spreadsheet.
    QCOMPARE(grid->selectedText(), QStringLiteral("a\tb\n1\t2"));
}

void AgentMarkdownTest::linkClickability_data()
{
    QTest::addColumn<QString>("markdown");
    // The URL to be opened; empty means that the text must not be clickable.
    QTest::addColumn<QString>("opens");

    QTest::newRow("http") << "[链接](http://example.com/a?b=1)"
                          << "http://example.com/a?b=1";
    QTest::newRow("https") << "[链接](https://example.com)"
                           << "https://example.com";
    // The expected URL has the scheme in lower case, the form QUrl gives it.
    QTest::newRow("upper-case scheme") << "[链接](HTTPS://example.com/)"
                                       << "https://example.com/";
    QTest::newRow("bare web address") << "见 www.example.com/x 吧"
                                      << "http://www.example.com/x";
    QTest::newRow("autolink") << "<https://example.com/p>"
                              << "https://example.com/p";
    QTest::newRow("bare e-mail") << "写信给 a@example.com"
                                 << "";
    QTest::newRow("mailto") << "[信](mailto:a@example.com)"
                            << "";
    QTest::newRow("ftp") << "[下载](ftp://example.com/f)"
                         << "";
    QTest::newRow("javascript") << "[点](javascript:alert(1))"
                                << "";
    QTest::newRow("local file") << "[文件](file:///etc/passwd)"
                                << "";
    QTest::newRow("relative") << "[页](/settings)"
                              << "";
    QTest::newRow("no host") << "[坏](http:///x)"
                             << "";
    // Here the part before the @ is user information and the host is evil.example. Such a link
    // stays plain text.
    QTest::newRow("user information") << "[银行](https://bank.example@evil.example/login)"
                                      << "";
}

void AgentMarkdownTest::linkClickability()
{
    QFETCH(QString, markdown);
    QFETCH(QString, opens);

    AgentMarkdown rendered(markdown, nullptr);
    const TextBlock *block = onlyText(&rendered);
    QVERIFY(block);
    // A refused link must not look like one either: the paragraph has neither a link nor any
    // format.
    if (opens.isEmpty()) {
        QVERIFY(rendered.links().isEmpty());
        QVERIFY(block->paragraph(0).text.links.isEmpty());
        QVERIFY(block->paragraph(0).text.formats.isEmpty());
        return;
    }
    QCOMPARE(rendered.links(), QList<QUrl>({QUrl(opens)}));
    // value(0) gives a default link if there is none, which the check of the length is there to
    // catch.
    const StyledText::Link link = block->paragraph(0).text.links.value(0);
    QVERIFY(link.length > 0);
    // Looks at the link's first character only: underlined and in the theme's primary colour.
    const QTextCharFormat format = formatAt(block->paragraph(0).text, link.start);
    QVERIFY(format.fontUnderline());
    QCOMPARE(format.foreground().color(), ui::currentTheme().colors.primary);
}

void AgentMarkdownTest::clickOpensLink()
{
    Shown shown(QStringLiteral("[打开校园网](https://example.com/campus) 以后"));
    // The link begins the line, so x = 4 is on it. The block is wider than its text, so 2 px
    // before its right edge there is no link.
    TextBlock *block = onlyText(shown.markdown);
    // Hovering shows where the link goes.
    QTest::mouseMove(block, QPoint(4, block->height() / 2));
    QCOMPARE(block->toolTip(), QStringLiteral("https://example.com/campus"));
    QTest::mouseMove(block, QPoint(block->width() - 2, block->height() / 2));
    // The tooltip must go when the mouse leaves the link, even though it is still over the same
    // widget.
    QVERIFY(block->toolTip().isEmpty());
    QTest::mouseClick(block, Qt::LeftButton, {}, QPoint(4, block->height() / 2));
    // The fake opener records the URLs instead of starting a browser.
    QCOMPARE(shown.platform.urlOpener->opened, QList<QUrl>({QUrl("https://example.com/campus")}));

    // Text outside the link opens nothing.
    QTest::mouseClick(block, Qt::LeftButton, {}, QPoint(block->width() - 2, block->height() / 2));
    // Still the one entry from the first click.
    QCOMPARE(shown.platform.urlOpener->opened.size(), 1);
}

void AgentMarkdownTest::failedOpenShowsNotice()
{
    Shown shown(QStringLiteral("https://example.com"));
    // The fake still records the URL but reports failure.
    shown.platform.urlOpener->succeed = false;
    TextBlock *block = onlyText(shown.markdown);
    QTest::mouseClick(block, Qt::LeftButton, {}, QPoint(4, block->height() / 2));
    QCOMPARE(shown.platform.urlOpener->opened.size(), 1);
    // Searched from the window, because the notice appears there and not inside the Markdown
    // widget.
    const auto *notice = shown.window.findChild<QLabel *>(QStringLiteral("notice-text"));
    QVERIFY(notice);
    QCOMPARE(notice->text(), QStringLiteral("链接未能打开，请检查浏览器后重试"));
}

void AgentMarkdownTest::rebuildReplacesLinks()
{
    Shown shown(QStringLiteral("[旧](https://old.example)"));
    // QPointer turns null when the widget is deleted, which a plain pointer couldn't show.
    QPointer<TextBlock> old = onlyText(shown.markdown);
    shown.markdown->setText(
        QStringLiteral("[新](https://new.example) 和 [另](https://other.example)"));
    QCOMPARE(shown.markdown->links(),
             QList<QUrl>({QUrl("https://new.example"), QUrl("https://other.example")}));
    // Checked without returning to the event loop, so the old block has to be gone by the time
    // setText() returns.
    QVERIFY(old.isNull());
    QCOMPARE(textBlocks(shown.markdown).size(), 1);
}

void AgentMarkdownTest::selectionIsReported()
{
    AgentMarkdown rendered(
        QStringLiteral("一 **二**\n\n```\ncode\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |"), nullptr);
    // Counts over the whole test, so each expected size below includes the signals before it.
    QSignalSpy changed(&rendered, &AgentMarkdown::selectionChanged);
    QVERIFY(!rendered.hasSelection());
    QCOMPARE(rendered.selectedText(), QString());

    // Selection runs across the paragraph and the code that one widget paints.
    TextBlock *text = onlyText(&rendered);
    text->selectAll();
    QVERIFY(rendered.hasSelection());
    // Paragraphs are joined by a line break and the bold marks are left out.
    QCOMPARE(rendered.selectedText(), QStringLiteral("一 二\ncode"));
    // Selecting several paragraphs at once is reported as one change.
    QCOMPARE(changed.size(), 1);
    text->clearSelection();
    QVERIFY(!rendered.hasSelection());
    QCOMPARE(changed.size(), 2);

    auto *grid = rendered.findChild<TableGrid *>();
    grid->selectAll();
    // The reply's selected text comes from whichever block holds the selection, here the table
    // after the text was cleared.
    QCOMPARE(rendered.selectedText(), QStringLiteral("a\tb\n1\t2"));
    QCOMPARE(changed.size(), 3);

    // A new text drops the selection with the old blocks, and says so.
    rendered.setText(QStringLiteral("新"));
    QVERIFY(!rendered.hasSelection());
    // The fourth signal comes from setText() alone, so a listener learns that its selection is
    // gone.
    QCOMPARE(changed.size(), 4);
}

QTEST_MAIN(AgentMarkdownTest)
#include "agent_markdown_test.moc"
