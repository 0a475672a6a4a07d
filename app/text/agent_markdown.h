#pragma once

#include "platform/desktop_services.h"
#include "text/text_block.h"

#include <QColor>
#include <QFont>
#include <QList>
#include <QTextCharFormat>
#include <QUrl>
#include <QWidget>

#include <memory>

class QVBoxLayout;

struct cmark_node;

namespace zhixiu {

// A companion's Markdown reply as a column of blocks: paragraphs and headings, lists, code,
// quotes, rules and tables, with bold, italic, strike-through, inline code, line breaks, image
// placeholders and web links. Raw HTML in the reply shows as text; nothing in it can run
// script, load anything or open a local file. Only http and https links can be clicked; they
// open through the URL opener.
class AgentMarkdown : public QWidget
{
    Q_OBJECT

public:
    AgentMarkdown(const QString &text, std::shared_ptr<platform::UrlOpener> urlOpener,
                  QWidget *parent = nullptr);
    ~AgentMarkdown() override;

    QString text() const { return m_text; }
    void setText(const QString &text);

    // What a reply says without its markup, blocks on lines of their own: for screen readers.
    static QString plainTextOf(const QString &text);

    // The addresses the links of the last build open, by link index.
    const QList<QUrl> &links() const { return m_links; }

    // Opens `url` in the system browser; says so in a notice when that fails.
    void openLink(const QUrl &url);
    // Forgets the links of the last build; their clicks do nothing from then on.
    void clearLinks();

    // Whether text of the reply is selected, and that text. A selection lies within one run of
    // text or one table; selecting elsewhere in the reply replaces it.
    bool hasSelection() const;
    QString selectedText() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // The selection inside the reply changed, including to nothing.
    void selectionChanged();

protected:
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool event(QEvent *event) override;

private:
    struct Colors
    {
        QColor link;
        QColor code;
        QColor border;
        bool operator==(const Colors &) const = default;
    };

    // Neighbouring blocks painted by one TextBlock.
    struct Run
    {
        QList<TextParagraph> paragraphs;
        QList<QuoteBar> bars;
    };

    // `later`: the old blocks are deleted later (a rebuild from inside a theme change).
    void build(bool later = false);
    // Renders the children of `parent` into `column`, or as this widget's own blocks when it
    // is null.
    void blocks(QVBoxLayout *column, cmark_node *parent, int depth);
    // Stacks the blocks top to bottom at the current width, kBlockGap apart.
    void placeBlocks();
    // Whether `node` can be painted as part of a run: everything but tables shown as grids and
    // what holds them.
    static bool flows(cmark_node *node, int depth);
    void flow(Run &run, cmark_node *node, int indent, int gap, int depth);
    void flowItem(Run &run, const QString &marker, TaskCheck check, cmark_node *item, int indent,
                  int gap, int depth);
    static QStringList listMarkers(cmark_node *list);
    QWidget *block(cmark_node *node, int depth, QWidget *parent);
    void span(cmark_node *node, StyledText &out, const QTextCharFormat &format, int link,
              int depth);

    TextParagraph paragraph(cmark_node *node, const QFont &font, int indent, int gap);
    TextParagraph plainParagraph(const QString &text, int indent, int gap);
    int markerWidth(const QString &marker) const;
    QWidget *textBlock(Run run, QWidget *parent);
    QWidget *list(cmark_node *node, int depth, QWidget *parent);
    QWidget *quote(cmark_node *node, int depth, QWidget *parent);
    QWidget *table(cmark_node *node, QWidget *parent);
    void watch(SelectableText *text, bool linked);
    void activateLink(int index);

    QString m_text;
    std::shared_ptr<platform::UrlOpener> m_urlOpener;
    // The column of blocks, top to bottom. A handful at most, so they are placed by hand
    // rather than by a layout, which would cost more than the blocks themselves.
    QList<QWidget *> m_blocks;
    QList<QUrl> m_links;
    Colors m_colors;
    QFont m_body;
    QFont m_title;
    QFont m_code;
    int m_footnotes = 0;
    // Blocks this build may still give widgets of their own.
    int m_blockBudget = 0;
};

} // namespace zhixiu
