#pragma once

#include "text/markdown_blocks.h"
#include "text/selectable_text.h"

#include <QFont>

#include <memory>
#include <optional>
#include <vector>

namespace zhixiu {

// One block of a TextBlock.
struct TextParagraph
{
    enum class Kind {
        // Rich text wrapped at the available width.
        Text,
        // Text kept on its lines in a filled card, scrolling sideways when wider than the card.
        Code,
        // A horizontal divider; the text is empty.
        Rule,
    };

    // What stands on the first line left of the text: a list marker ("• ", "3. ") or a task
    // item's check box.
    struct Marker
    {
        QString text;
        int x = 0;
        TaskCheck check = TaskCheck::None;
    };

    StyledText text;
    QFont font;
    // Where the block starts; markers live left of it.
    int indent = 0;
    // Space above the block; the first block's is ignored.
    int gapBefore = 0;
    QList<Marker> markers;
    Kind kind = Kind::Text;
};

// A quote's vertical rule beside the blocks `first` to `last`, in the 16 px wide space that
// starts at `x`.
struct QuoteBar
{
    int x = 0;
    int first = 0;
    int last = 0;
};

// Blocks of a reply stacked in one widget and painted by it: paragraphs, headings and list
// items wrapped at the available width, code in filled cards, rules and quote bars. Selection
// runs across all of them.
class TextBlock : public SelectableText
{
    Q_OBJECT

public:
    static constexpr int kCodeInset = 10;
    static constexpr int kRuleSpace = 16;
    static constexpr int kQuoteSpace = 16;
    static constexpr int kQuoteRule = 2;

    explicit TextBlock(QList<TextParagraph> paragraphs, QList<QuoteBar> bars = {},
                       QWidget *parent = nullptr);
    ~TextBlock() override;

    int paragraphCount() const { return int(m_paragraphs.size()); }
    const TextParagraph &paragraph(int index) const { return m_paragraphs.at(index); }
    const QList<QuoteBar> &quoteBars() const { return m_bars; }
    // The paragraphs' text, one line break between paragraphs.
    QString text() const { return plainText(); }
    // The sideways scroll bar of the code block `index`; null until the code first overflows.
    QScrollBar *codeScrollBar(int index) const;

    int cellCount() const override { return int(m_paragraphs.size()); }
    const StyledText &cellText(int cell) const override { return m_paragraphs.at(cell).text; }
    QList<QRectF> rangeRects(int cell, int start, int end) const override;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return QSize(0, 0); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

    TextPosition positionAt(QPointF point) const override;
    int linkAt(QPointF point) const override;
    TextPosition endPosition() const override;
    QString textBetween(TextPosition from, TextPosition to) const override;
    std::pair<TextPosition, TextPosition> wordAt(TextPosition position) const override;

private:
    struct Laid
    {
        std::unique_ptr<QTextLayout> layout;
        qreal top = 0;
        // The text's height, and the block's: code adds its card and scroll bar.
        qreal height = 0;
        qreal extent = 0;
        // Code only: the text's natural width and how much of it is out of view.
        qreal textWidth = 0;
        int overflow = 0;
        std::unique_ptr<SideScroll> scroll;
    };

    // Lays every paragraph out for `width`; the size taken. Wrapped text wraps at the width
    // given; unbounded, every line keeps its natural width.
    QSizeF layOut(qreal width) const;
    void createLayouts() const;
    // Where the text of paragraph `index` starts, scrolling included.
    QPointF textOrigin(int index) const;
    // The paragraph at height `y`: the first one whose bottom is below it, else the last.
    int paragraphAt(qreal y) const;
    void placeScrollBars();
    void paintMarkers(QPainter &painter, const TextParagraph &paragraph, qreal baseline) const;

    QList<TextParagraph> m_paragraphs;
    QList<QuoteBar> m_bars;
    mutable std::vector<Laid> m_laid;
    mutable qreal m_layoutWidth = -1;
    mutable QSizeF m_layoutSize;
    mutable std::optional<QSizeF> m_natural;
};

} // namespace zhixiu
