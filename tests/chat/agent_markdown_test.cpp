#include "chat/agent_markdown.h"
#include "chat/markdown_blocks.h"
#include "chat/table_grid.h"
#include "chat/text_block.h"
#include "memory_platform.h"
#include "ui/divider.h"
#include "ui/filled_card.h"
#include "ui/notice.h"
#include "ui/theme.h"

#include <QApplication>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <cmath>

using namespace zhixiu;

namespace {

// The rendered blocks of the top-level column, in order.
QList<QWidget *> blocksOf(const QWidget *column)
{
    QList<QWidget *> out;
    const QLayout *layout = column->layout();
    for (int i = 0; i < layout->count(); ++i) {
        if (QWidget *widget = layout->itemAt(i)->widget())
            out.append(widget);
    }
    return out;
}

QList<TextBlock *> textBlocks(const QWidget *root)
{
    return root->findChildren<TextBlock *>();
}

// The format of the character at `position`, as drawn.
QTextCharFormat formatAt(const StyledText &text, int position)
{
    for (const QTextLayout::FormatRange &range : text.formats) {
        if (position >= range.start && position < range.start + range.length)
            return range.format;
    }
    return {};
}

const StyledText &firstText(const QWidget *root)
{
    return textBlocks(root).value(0)->paragraph(0).text;
}

TextBlock *onlyText(const QWidget *root)
{
    const QList<TextBlock *> blocks = textBlocks(root);
    return blocks.size() == 1 ? blocks.front() : nullptr;
}

// Inside a shown window, so that notices have a place to appear.
struct Shown
{
    explicit Shown(const QString &markdown, int width = 480)
        : markdown(new AgentMarkdown(markdown, platform.urlOpener))
    {
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(this->markdown);
        layout->addStretch();
        window.resize(width, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    testing::MemoryPlatform platform;
    QWidget window;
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
    void orderedListHonoursStart();
    void listItemsHoldTheirBlocks();
    void listItemsWithOtherBlocksStackWidgets();
    void codeBlockKeepsLinesInScrollingCard_data();
    void codeBlockKeepsLinesInScrollingCard();
    void quoteHasNarrowRule();
    void tableShowsHeaderBoldAndScrollsSideways();
    void tableSelectionCopiesCells();
    void linkClickability_data();
    void linkClickability();
    void clickOpensLink();
    void failedOpenShowsNotice();
    void rebuildReplacesLinks();
};

void AgentMarkdownTest::emptyTextRendersNothing()
{
    AgentMarkdown markdown(QString(), nullptr);
    QVERIFY(blocksOf(&markdown).isEmpty());
    QVERIFY(markdown.links().isEmpty());
}

void AgentMarkdownTest::spanStyles_data()
{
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
    QTest::newRow("nested") << "***两者***"
                            << "两者"
                            << "两者" << int(QTextFormat::FontItalic) << QVariant(true);
    QTest::newRow("inline code") << "用 `ls -la` 看"
                                 << "用 ls -la 看"
                                 << "ls -la" << int(QTextFormat::FontFamilies)
                                 << QVariant(QStringList {ui::kAppFontFamily});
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
    QVERIFY(!textBlocks(&rendered).isEmpty());
    const StyledText &shown = firstText(&rendered);
    QCOMPARE(shown.plainText(), text);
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
    QVERIFY(block->paragraph(0).text.formats.isEmpty());
}

void AgentMarkdownTest::imageShowsItsAlternativeText()
{
    AgentMarkdown rendered(
        QStringLiteral("看 ![校园 *风景*](https://example.com/a.png) 和 ![](x.png)"), nullptr);
    QCOMPARE(onlyText(&rendered)->text(), QStringLiteral("看 [图片：校园 风景] 和 [图片：]"));
    QVERIFY(rendered.links().isEmpty());
}

void AgentMarkdownTest::headingsUseTitleStyle()
{
    AgentMarkdown rendered(QStringLiteral("### 标题\n\n正文"), nullptr);
    const TextBlock *block = onlyText(&rendered);
    QVERIFY(block);
    QCOMPARE(block->paragraphCount(), 2);
    const ui::Theme &theme = ui::currentTheme();
    QCOMPARE(block->paragraph(0).font, theme.font(ui::TextRole::TitleMedium));
    QCOMPARE(block->paragraph(1).font, theme.font(ui::TextRole::BodyMedium));
    QCOMPARE(block->paragraph(1).gapBefore, 8);
}

void AgentMarkdownTest::blocksStackInOrder()
{
    AgentMarkdown rendered(QStringLiteral("一\n\n---\n\n> 引\n\n    code\n\n- 项"), nullptr);
    const QList<QWidget *> blocks = blocksOf(&rendered);
    QCOMPARE(blocks.size(), 5);
    QCOMPARE(rendered.layout()->spacing(), 8);
    QCOMPARE(qobject_cast<TextBlock *>(blocks[0])->text(), QStringLiteral("一"));
    const auto *rule = qobject_cast<ui::Divider *>(blocks[1]);
    QVERIFY(rule);
    QCOMPARE(rule->orientation(), Qt::Horizontal);
    QCOMPARE(onlyText(blocks[2])->text(), QStringLiteral("引"));
    QVERIFY(qobject_cast<ui::FilledCard *>(blocks[3]));
    const auto *item = qobject_cast<TextBlock *>(blocks[4]);
    QVERIFY(item);
    QCOMPARE(item->paragraph(0).markers.value(0).text, QStringLiteral("• "));
}

void AgentMarkdownTest::orderedListHonoursStart()
{
    AgentMarkdown rendered(QStringLiteral("3. 甲\n4. 乙\n9. 丙"), nullptr);
    const TextBlock *list = onlyText(&rendered);
    QVERIFY(list);
    QStringList items;
    for (int i = 0; i < list->paragraphCount(); ++i)
        items << list->paragraph(i).markers.value(0).text + list->paragraph(i).text.plainText();
    QCOMPARE(items, QStringList({"3. 甲", "4. 乙", "5. 丙"}));
}

void AgentMarkdownTest::listItemsHoldTheirBlocks()
{
    AgentMarkdown rendered(QStringLiteral("- 第一段\n\n  第二段\n  - 内层\n- 下一项"), nullptr);
    const TextBlock *list = onlyText(&rendered);
    QVERIFY(list);
    QCOMPARE(list->paragraphCount(), 4);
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
        QCOMPARE(paragraph.markers.size(), expected[i].markers.size());
        for (int m = 0; m < paragraph.markers.size(); ++m) {
            QCOMPARE(paragraph.markers[m].text, expected[i].markers[m].text);
            QCOMPARE(paragraph.markers[m].x, expected[i].markers[m].x);
        }
        if (i > 0)
            QCOMPARE(paragraph.gapBefore, expected[i].gap);
    }
}

void AgentMarkdownTest::listItemsWithOtherBlocksStackWidgets()
{
    AgentMarkdown rendered(QStringLiteral("- 第一段\n\n  ```\n  x\n  ```\n- 下一项"), nullptr);
    const QList<QWidget *> blocks = blocksOf(&rendered);
    QCOMPARE(blocks.size(), 1);
    const auto *list = qobject_cast<ListBlock *>(blocks[0]);
    QVERIFY(list);
    QCOMPARE(list->count(), 2);
    QCOMPARE(list->marker(0), QStringLiteral("• "));
    QCOMPARE(list->marker(1), QStringLiteral("• "));
    const QVBoxLayout *column = list->column(0);
    QCOMPARE(column->count(), 2);
    QCOMPARE(column->spacing(), 8);
    QCOMPARE(column->contentsMargins().left(),
             int(std::ceil(QFontMetricsF(ui::currentTheme().font(ui::TextRole::BodyMedium))
                               .horizontalAdvance(QStringLiteral("• ")))));
    QCOMPARE(qobject_cast<TextBlock *>(column->itemAt(0)->widget())->text(),
             QStringLiteral("第一段"));
    QVERIFY(qobject_cast<ui::FilledCard *>(column->itemAt(1)->widget()));
}

void AgentMarkdownTest::codeBlockKeepsLinesInScrollingCard_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("code");

    QTest::newRow("fenced") << "```js\nif (a) {\n\n  b();\n}  \n\n\n```"
                            << "if (a) {\n\n  b();\n}";
    QTest::newRow("unterminated fence") << "```\nline 1\nline 2\n"
                                        << "line 1\nline 2";
    QTest::newRow("html inside") << "```\n<b>x</b>\n```"
                                 << "<b>x</b>";
}

void AgentMarkdownTest::codeBlockKeepsLinesInScrollingCard()
{
    QFETCH(QString, markdown);
    QFETCH(QString, code);

    AgentMarkdown rendered(markdown, nullptr);
    const QList<QWidget *> blocks = blocksOf(&rendered);
    QCOMPARE(blocks.size(), 1);
    auto *card = qobject_cast<ui::FilledCard *>(blocks[0]);
    QVERIFY(card);
    QCOMPARE(card->contentLayout()->contentsMargins(), QMargins(10, 10, 10, 10));
    auto *scroller = card->findChild<HorizontalScroller *>();
    QVERIFY(scroller);
    const auto *text = qobject_cast<TextBlock *>(scroller->content());
    QVERIFY(text);
    QCOMPARE(text->text(), code);
    QCOMPARE(text->wrap(), TextBlock::Wrap::None);
    QVERIFY(text->paragraph(0).text.formats.isEmpty());
}

void AgentMarkdownTest::quoteHasNarrowRule()
{
    AgentMarkdown rendered(QStringLiteral("> 一\n>\n> 二"), nullptr);
    const QLayout *row = blocksOf(&rendered).value(0)->layout();
    QCOMPARE(row->count(), 2);
    const auto *rule = qobject_cast<ui::Divider *>(row->itemAt(0)->widget());
    QVERIFY(rule);
    QCOMPARE(rule->orientation(), Qt::Vertical);
    QCOMPARE(rule->thickness(), 2);
    QCOMPARE(rule->minimumWidth(), 16);
    QCOMPARE(rule->maximumWidth(), 16);
    const auto *text = qobject_cast<TextBlock *>(row->itemAt(1)->layout()->itemAt(0)->widget());
    QVERIFY(text);
    QCOMPARE(text->paragraphCount(), 2);
}

void AgentMarkdownTest::tableShowsHeaderBoldAndScrollsSideways()
{
    const QString wide = QString(QStringLiteral("很长的内容")).repeated(10);
    Shown shown(QStringLiteral("| 课程 | 备注 |\n|---|---|\n| 数学 | %1 |\n| 英语 |").arg(wide),
                320);
    const auto *grid = shown.markdown->findChild<TableGrid *>();
    QVERIFY(grid);
    QCOMPARE(grid->rowCount(), 3);
    QCOMPARE(grid->columnCount(), 2);
    QCOMPARE(grid->cell(0, 1).plainText(), QStringLiteral("备注"));
    QCOMPARE(formatAt(grid->cell(0, 0), 0).fontWeight(), 700);
    QVERIFY(!formatAt(grid->cell(1, 0), 0).hasProperty(QTextFormat::FontWeight));
    QCOMPARE(grid->cell(2, 1).plainText(), QString());
    QCOMPARE(grid->borderColor(), ui::currentTheme().colors.outlineVariant);

    auto *scroller = qobject_cast<HorizontalScroller *>(grid->parentWidget());
    QVERIFY(scroller);
    QTRY_VERIFY(scroller->scrollBar() && scroller->scrollBar()->isVisible());
    QCOMPARE(scroller->scrollBar()->maximum(), grid->width() - scroller->width());
    // The whole grid is in view vertically, the bar below it.
    QCOMPARE(scroller->height(), grid->height() + scroller->scrollBar()->height());
    QCOMPARE(scroller->scrollBar()->y(), grid->height());
    scroller->scrollBar()->setValue(scroller->scrollBar()->maximum());
    QCOMPARE(grid->geometry().right(), scroller->width() - 1);

    // Wide enough: no bar, nothing reserved for it.
    shown.window.resize(1400, 600);
    QTRY_VERIFY(!scroller->scrollBar()->isVisible());
    QCOMPARE(scroller->height(), grid->height());
    QCOMPARE(grid->x(), 0);
}

void AgentMarkdownTest::tableSelectionCopiesCells()
{
    AgentMarkdown rendered(QStringLiteral("| a | b |\n|---|---|\n| 1 | **2** |"), nullptr);
    auto *grid = rendered.findChild<TableGrid *>();
    grid->selectAll();
    QCOMPARE(grid->selectedText(), QStringLiteral("a\tb\n1\t2"));
}

void AgentMarkdownTest::linkClickability_data()
{
    QTest::addColumn<QString>("markdown");
    QTest::addColumn<QString>("opens");

    QTest::newRow("http") << "[链接](http://example.com/a?b=1)"
                          << "http://example.com/a?b=1";
    QTest::newRow("https") << "[链接](https://example.com)"
                           << "https://example.com";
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
}

void AgentMarkdownTest::linkClickability()
{
    QFETCH(QString, markdown);
    QFETCH(QString, opens);

    AgentMarkdown rendered(markdown, nullptr);
    const TextBlock *block = onlyText(&rendered);
    QVERIFY(block);
    if (opens.isEmpty()) {
        QVERIFY(rendered.links().isEmpty());
        QVERIFY(block->paragraph(0).text.links.isEmpty());
        QVERIFY(block->paragraph(0).text.formats.isEmpty());
        return;
    }
    QCOMPARE(rendered.links(), QList<QUrl>({QUrl(opens)}));
    const StyledText::Link link = block->paragraph(0).text.links.value(0);
    QVERIFY(link.length > 0);
    const QTextCharFormat format = formatAt(block->paragraph(0).text, link.start);
    QVERIFY(format.fontUnderline());
    QCOMPARE(format.foreground().color(), ui::currentTheme().colors.primary);
}

void AgentMarkdownTest::clickOpensLink()
{
    Shown shown(QStringLiteral("[打开校园网](https://example.com/campus) 以后"));
    TextBlock *block = onlyText(shown.markdown);
    QTest::mouseClick(block, Qt::LeftButton, {}, QPoint(4, block->height() / 2));
    QCOMPARE(shown.platform.urlOpener->opened, QList<QUrl>({QUrl("https://example.com/campus")}));

    // Text outside the link opens nothing.
    QTest::mouseClick(block, Qt::LeftButton, {}, QPoint(block->width() - 2, block->height() / 2));
    QCOMPARE(shown.platform.urlOpener->opened.size(), 1);
}

void AgentMarkdownTest::failedOpenShowsNotice()
{
    Shown shown(QStringLiteral("https://example.com"));
    shown.platform.urlOpener->succeed = false;
    TextBlock *block = onlyText(shown.markdown);
    QTest::mouseClick(block, Qt::LeftButton, {}, QPoint(4, block->height() / 2));
    QCOMPARE(shown.platform.urlOpener->opened.size(), 1);
    const auto *notice = shown.window.findChild<QLabel *>(QStringLiteral("notice-text"));
    QVERIFY(notice);
    QCOMPARE(notice->text(), QStringLiteral("链接未能打开，请检查浏览器后重试"));
}

void AgentMarkdownTest::rebuildReplacesLinks()
{
    Shown shown(QStringLiteral("[旧](https://old.example)"));
    QPointer<TextBlock> old = onlyText(shown.markdown);
    shown.markdown->setText(
        QStringLiteral("[新](https://new.example) 和 [另](https://other.example)"));
    QCOMPARE(shown.markdown->links(),
             QList<QUrl>({QUrl("https://new.example"), QUrl("https://other.example")}));
    QVERIFY(old.isNull());
    QCOMPARE(textBlocks(shown.markdown).size(), 1);
}

QTEST_MAIN(AgentMarkdownTest)
#include "agent_markdown_test.moc"
