/*
 * Stacks the blocks of a reply in one widget, wraps and paints them, and maps between points and
 * text positions. createLayouts builds the text layouts once; layOut then gives each block its top
 * and extent for a width and caches the result for that one width. Size queries may lay out for
 * widths other than the widget's, so painting, hit testing and range queries call layOut with the
 * real width before they read m_laid. Paragraph indexes double as the cell numbers of selection
 * positions. Code blocks are laid out once and scroll sideways, each with its own bar.
 */
#include "text/text_block.h"

#include "ui/theme.h"

#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cmath>

namespace zhixiu {

namespace {

// Wide enough for any line we lay out unwrapped, small enough for QTextLine's fixed point.
constexpr qreal kUnbounded = 1.0e6;
constexpr qreal kCardRadius = 12.0;

bool isCode(const TextParagraph &paragraph)
{
    return paragraph.kind == TextParagraph::Kind::Code;
}

} // namespace

TextBlock::TextBlock(QList<TextParagraph> paragraphs, QList<QuoteBar> bars, QWidget *parent)
    : SelectableText(parent)
    , m_paragraphs(std::move(paragraphs))
    , m_bars(std::move(bars))
{
    // Parent layouts call heightForWidth only when the size policy says so, and the flag has to be
    // set before the policy is handed to the widget.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

TextBlock::~TextBlock() = default;

void TextBlock::createLayouts() const
{
    m_laid.resize(m_paragraphs.size());
    QTextOption wrapped;
    wrapped.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QTextOption unwrapped;
    unwrapped.setWrapMode(QTextOption::NoWrap);
    for (qsizetype i = 0; i < m_paragraphs.size(); ++i) {
        const TextParagraph &paragraph = m_paragraphs.at(i);
        // A rule keeps a null layout, and code that walks the blocks has to allow for that.
        if (paragraph.kind == TextParagraph::Kind::Rule)
            continue;
        auto layout = std::make_unique<QTextLayout>(paragraph.text.text, paragraph.font);
        layout->setFormats(paragraph.text.formats);
        // Code is never broken to fit, whereas other text may break inside a word when the word is
        // wider than the line.
        layout->setTextOption(isCode(paragraph) ? unwrapped : wrapped);
        layout->setCacheEnabled(true);
        Laid &laid = m_laid[size_t(i)];
        laid.layout = std::move(layout);
        if (isCode(paragraph)) {
            // Code keeps its lines whatever the width: laid out once.
            qreal height = 0;
            laid.layout->beginLayout();
            for (QTextLine line = laid.layout->createLine(); line.isValid();
                 line = laid.layout->createLine()) {
                // The width is effectively endless, so each line ends only at a break in the text.
                // naturalTextWidth then gives its true width, and the widest line decides how far
                // the block scrolls.
                line.setLineWidth(kUnbounded);
                line.setPosition(QPointF(0, height));
                height += line.height();
                laid.textWidth = std::max(laid.textWidth, line.naturalTextWidth());
            }
            laid.layout->endLayout();
            laid.height = height;
        }
    }
}

QSizeF TextBlock::layOut(qreal width) const
{
    // Built on first use. For a widget without paragraphs the list stays empty.
    if (m_laid.empty() && !m_paragraphs.isEmpty())
        createLayouts();
    // Callers pass at least 1, so the initial -1 never matches and the first call lays out.
    // Anything that changes the text or fonts would also have to reset m_layoutWidth.
    if (width == m_layoutWidth)
        return m_layoutSize;
    qreal top = 0;
    qreal widest = 0;
    for (qsizetype i = 0; i < m_paragraphs.size(); ++i) {
        const TextParagraph &paragraph = m_paragraphs.at(i);
        Laid &laid = m_laid[size_t(i)];
        if (i > 0)
            top += paragraph.gapBefore;
        laid.top = top;
        switch (paragraph.kind) {
        case TextParagraph::Kind::Rule:
            laid.extent = kRuleSpace;
            top += kRuleSpace;
            widest = std::max<qreal>(widest, paragraph.indent);
            // Inside the switch, continue moves on to the next paragraph and so skips the wrapping
            // code below, which would dereference a rule's null layout or lay code out again.
            continue;
        case TextParagraph::Kind::Code: {
            const qreal view = width - paragraph.indent - 2 * kCodeInset;
            // How many pixels of the widest line don't fit, rounded up so that its end can be
            // reached. At width 300 with indent 20 the view is 300 - 20 - 20 = 260: text 300.5
            // wide overflows by 41, and text 200 wide gives -60, which means that it fits.
            laid.overflow = int(std::ceil(laid.textWidth - view));
            // The cast is needed because layOut is const, so that size queries can call it, while
            // the scroll takes a non-const widget. The object is made even when the code fits.
            if (!laid.scroll)
                laid.scroll = std::make_unique<SideScroll>(const_cast<TextBlock *>(this));
            // The bar's height is part of the block's extent, so a narrower widget can push the
            // following blocks down even though the code itself never wraps.
            const int bar = laid.overflow > 0 ? laid.scroll->barHeight() : 0;
            laid.extent = laid.height + 2 * kCodeInset + bar;
            top += laid.extent;
            widest = std::max(widest, paragraph.indent + laid.textWidth + 2 * kCodeInset);
            continue;
        }
        case TextParagraph::Kind::Text:
            break;
        }
        qreal height = 0;
        QTextLayout &layout = *laid.layout;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // At least 1 px, for a widget narrower than the indent.
            line.setLineWidth(std::max<qreal>(width - paragraph.indent, 1.0));
            // Lines don't stack by themselves: each one is placed below the sum of the heights
            // before it.
            line.setPosition(QPointF(0, height));
            height += line.height();
            widest = std::max(widest, paragraph.indent + line.naturalTextWidth());
        }
        layout.endLayout();
        laid.height = height;
        laid.extent = height;
        top += height;
    }
    m_layoutWidth = width;
    m_layoutSize = QSizeF(widest, top);
    return m_layoutSize;
}

int TextBlock::heightForWidth(int width) const
{
    // Rounded up, so that a height of 40.2 asks for 41 and the last line isn't cut off.
    return int(std::ceil(layOut(std::max(width, 1)).height()));
}

QSize TextBlock::sizeHint() const
{
    if (!m_natural) {
        // Wrapped text at its natural width; code is then never out of view.
        m_natural = layOut(kUnbounded);
    }
    return QSize(int(std::ceil(m_natural->width())), int(std::ceil(m_natural->height())));
}

QScrollBar *TextBlock::codeScrollBar(int index) const
{
    // A negative index becomes a huge unsigned number and fails the same test as one past the end.
    // Before the first layout m_laid is empty, so each index gives null.
    if (size_t(index) >= m_laid.size() || !m_laid[size_t(index)].scroll)
        return nullptr;
    return m_laid[size_t(index)].scroll->bar();
}

// Reads the block's top, so layOut must have run for the current width. Painting, hit testing and
// rangeRects share this origin, which keeps them in agreement while code is scrolled.
QPointF TextBlock::textOrigin(int index) const
{
    const TextParagraph &paragraph = m_paragraphs.at(index);
    const Laid &laid = m_laid[size_t(index)];
    if (isCode(paragraph)) {
        const int scrolled = laid.scroll ? laid.scroll->offset() : 0;
        // Scrolling moves the text left: with indent 20 and 35 px scrolled it starts at 20 + 10 -
        // 35 = -5.
        return QPointF(paragraph.indent + kCodeInset - scrolled, laid.top + kCodeInset);
    }
    return QPointF(paragraph.indent, laid.top);
}

void TextBlock::resizeEvent(QResizeEvent *event)
{
    SelectableText::resizeEvent(event);
    placeScrollBars();
}

void TextBlock::placeScrollBars()
{
    // The areas below need overflow and tops for the real width, and a size query may have laid
    // out for another one since.
    layOut(std::max(width(), 1));
    for (qsizetype i = 0; i < m_paragraphs.size(); ++i) {
        const Laid &laid = m_laid[size_t(i)];
        if (!laid.scroll)
            continue;
        const int indent = m_paragraphs.at(i).indent;
        // The bar sits directly under the code, inside the card's inset. When nothing overflows
        // the area has no height.
        const QRect area(indent + kCodeInset, int(laid.top + kCodeInset + laid.height),
                         std::max(width() - indent - 2 * kCodeInset, 0),
                         laid.overflow > 0 ? laid.scroll->barHeight() : 0);
        laid.scroll->place(area, laid.overflow);
    }
}

void TextBlock::wheelEvent(QWheelEvent *event)
{
    // Only the block under the pointer may scroll. If it isn't scrollable code, or its scroll
    // doesn't take the event, the event is ignored so that a parent, such as a scrolling page, can
    // use it.
    const int index = paragraphAt(event->position().y());
    if (index >= 0 && m_laid[size_t(index)].scroll && m_laid[size_t(index)].scroll->wheel(event))
        return;
    event->ignore();
}

void TextBlock::paintMarkers(QPainter &painter, const TextParagraph &paragraph,
                             qreal baseline) const
{
    // Markers are drawn in the widget's font, not the paragraph's, to match the ascent from which
    // paintEvent computes the baseline. The font and pen stay changed, so callers set their pen
    // again before drawing text.
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    for (const TextParagraph::Marker &marker : paragraph.markers) {
        if (marker.check == TaskCheck::None)
            painter.drawText(QPointF(marker.x, baseline), marker.text);
        else
            paintCheckBox(painter, font(), marker.x, baseline, marker.check);
    }
}

void TextBlock::paintEvent(QPaintEvent *event)
{
    layOut(std::max(width(), 1));
    QPainter painter(this);
    const ui::ColorScheme &colors = ui::currentTheme().colors;
    const QRect clip = event->rect();
    const qreal ascent = QFontMetricsF(font()).ascent();

    for (const QuoteBar &bar : m_bars) {
        // A bar's first and last are used as paragraph indexes directly and must name existing
        // blocks.
        const Laid &first = m_laid[size_t(bar.first)];
        const Laid &last = m_laid[size_t(bar.last)];
        // Centres the rule in its space: (16 - 2) / 2 = 7, so it covers x + 7 to x + 9. It runs
        // from the top of the first block to the bottom of the last, across the gaps between them.
        painter.fillRect(QRectF(bar.x + (kQuoteSpace - kQuoteRule) / 2, first.top, kQuoteRule,
                                last.top + last.extent - first.top),
                         colors.outlineVariant);
    }

    for (qsizetype i = 0; i < m_paragraphs.size(); ++i) {
        const TextParagraph &paragraph = m_paragraphs.at(i);
        const Laid &laid = m_laid[size_t(i)];
        // Blocks outside the area to repaint are skipped, which keeps partial repaints of a long
        // reply cheap.
        if (laid.top > clip.bottom() || laid.top + laid.extent < clip.top())
            continue;
        switch (paragraph.kind) {
        case TextParagraph::Kind::Rule:
            painter.fillRect(
                QRectF(paragraph.indent, laid.top + kRuleSpace / 2, width() - paragraph.indent, 1),
                colors.outlineVariant);
            break;
        case TextParagraph::Kind::Code: {
            const QRectF card(paragraph.indent, laid.top, width() - paragraph.indent, laid.extent);
            // Saved so that antialiasing, the brush and the missing pen apply to the card alone.
            painter.save();
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            painter.setBrush(colors.surfaceContainerHighest);
            painter.drawRoundedRect(card, kCardRadius, kCardRadius);
            painter.restore();
            paintMarkers(painter, paragraph, laid.top + kCodeInset + ascent);
            painter.save();
            painter.setPen(palette().color(QPalette::WindowText));
            // Scrolled code is cut at the inset on both sides and doesn't run over the card's
            // edge. Intersecting keeps the clip already in force.
            painter.setClipRect(card.adjusted(kCodeInset, 0, -kCodeInset, 0), Qt::IntersectClip);
            laid.layout->draw(&painter, textOrigin(int(i)),
                              selectionIn(int(i), int(paragraph.text.text.size())));
            painter.restore();
            break;
        }
        case TextParagraph::Kind::Text:
            paintMarkers(painter, paragraph, laid.top + ascent);
            painter.setPen(palette().color(QPalette::WindowText));
            laid.layout->draw(&painter, textOrigin(int(i)),
                              selectionIn(int(i), int(paragraph.text.text.size())));
            break;
        }
    }
}

QList<QRectF> TextBlock::rangeRects(int cell, int start, int end) const
{
    QList<QRectF> rects;
    if (cell < 0 || cell >= m_paragraphs.size())
        return rects;
    layOut(std::max(width(), 1));
    const Laid &laid = m_laid[size_t(cell)];
    // Rules have no layout and therefore no rectangles.
    if (!laid.layout)
        return rects;
    const QPointF origin = textOrigin(cell);
    for (int i = 0; i < laid.layout->lineCount(); ++i) {
        const QTextLine line = laid.layout->lineAt(i);
        const int from = std::max(start, line.textStart());
        const int to = std::min(end, line.textStart() + line.textLength());
        if (from >= to)
            continue;
        // In right-to-left text the later cursor lies further left, hence the minimum and the
        // absolute difference.
        const qreal left = line.cursorToX(from);
        const qreal right = line.cursorToX(to);
        rects.append(QRectF(origin.x() + std::min(left, right), origin.y() + line.y(),
                            std::abs(right - left), line.height()));
    }
    return rects;
}

int TextBlock::paragraphAt(qreal y) const
{
    // Before the first layout there is nothing to search. positionAt and linkAt return early
    // without paragraphs and lay out first, so they always get a valid index.
    if (m_laid.empty())
        return -1;
    // The gap above a block belongs to the block.
    for (size_t i = 1; i < m_laid.size(); ++i) {
        // A block at top 50 with a gap of 10 begins at 40 here: y 39 belongs to the one before it
        // and y 45 to this one. Heights above the first block give 0 and those below the last give
        // the last.
        if (y < m_laid[i].top - m_paragraphs.at(qsizetype(i)).gapBefore)
            return int(i) - 1;
    }
    return int(m_laid.size()) - 1;
}

TextPosition TextBlock::positionAt(QPointF point) const
{
    if (m_paragraphs.isEmpty())
        return {};
    layOut(std::max(width(), 1));
    const int index = paragraphAt(point.y());
    const Laid &laid = m_laid[size_t(index)];
    if (!laid.layout)
        return {index, 0};
    const QPointF origin = textOrigin(index);
    const QTextLayout &layout = *laid.layout;
    const qreal y = point.y() - origin.y();
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        // Picks the first line whose bottom is below the point, else the last one. A point above
        // or beside the text thus still gets the nearest position, which lets a drag outside the
        // text continue the selection.
        if (y < line.y() + line.height() || i == layout.lineCount() - 1)
            return {index, line.xToCursor(point.x() - origin.x())};
    }
    return {index, 0};
}

int TextBlock::linkAt(QPointF point) const
{
    if (m_paragraphs.isEmpty())
        return -1;
    layOut(std::max(width(), 1));
    const int index = paragraphAt(point.y());
    const StyledText &text = m_paragraphs.at(index).text;
    // This also keeps rules, whose text is empty, away from the layout dereference below.
    if (text.links.isEmpty())
        return -1;
    const Laid &laid = m_laid[size_t(index)];
    const QPointF origin = textOrigin(index);
    const qreal y = point.y() - origin.y();
    const qreal x = point.x() - origin.x();
    for (int i = 0; i < laid.layout->lineCount(); ++i) {
        const QTextLine line = laid.layout->lineAt(i);
        if (y < line.y() || y >= line.y() + line.height())
            continue;
        // Unlike positionAt, this demands a hit on the text itself: the empty space beside a short
        // line is no link.
        if (x < line.x() || x >= line.x() + line.naturalTextWidth())
            return -1;
        // CursorOnCharacter gives the character under the point. The default picks the nearest gap
        // between characters, which on the right half of a link's last character would already be
        // past the link.
        return text.linkAt(line.xToCursor(x, QTextLine::CursorOnCharacter));
    }
    return -1;
}

TextPosition TextBlock::endPosition() const
{
    if (m_paragraphs.isEmpty())
        return {};
    return {int(m_paragraphs.size()) - 1, int(m_paragraphs.last().text.text.size())};
}

QString TextBlock::textBetween(TextPosition from, TextPosition to) const
{
    QString out;
    // Cells outside the list are cut off, so an end beyond the last paragraph is harmless and an
    // empty widget gives an empty string.
    const int last = std::min(to.cell, int(m_paragraphs.size()) - 1);
    for (int index = std::max(from.cell, 0); index <= last; ++index) {
        if (index > from.cell)
            out += QLatin1Char('\n');
        // The offsets apply to the two end paragraphs only. From {0, 3} to {2, 4} takes paragraph
        // 0 from offset 3, all of paragraph 1 and the first 4 characters of paragraph 2, joined by
        // line breaks.
        const int start = index == from.cell ? from.offset : 0;
        const int end = index == to.cell ? to.offset : -1;
        out += m_paragraphs.at(index).text.plainText(start, end);
    }
    return out;
}

std::pair<TextPosition, TextPosition> TextBlock::wordAt(TextPosition position) const
{
    if (m_paragraphs.isEmpty())
        return {};
    // The word is looked for within one paragraph, so it never spans two blocks. position.cell
    // must be a valid index here.
    const auto [start, end] = wordRange(m_paragraphs.at(position.cell).text.text, position.offset);
    return {{position.cell, start}, {position.cell, end}};
}

} // namespace zhixiu
