#include "chat/text_block.h"

#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace zhixiu {

namespace {

// Wide enough for any line we lay out unwrapped, small enough for QTextLine's fixed point.
constexpr qreal kUnbounded = 1.0e6;

} // namespace

TextBlock::TextBlock(QList<TextParagraph> paragraphs, Wrap wrap, QWidget *parent)
    : SelectableText(parent)
    , m_paragraphs(std::move(paragraphs))
    , m_wrap(wrap)
{
    QSizePolicy policy = wrap == Wrap::Words
        ? QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred)
        : QSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    policy.setHeightForWidth(wrap == Wrap::Words);
    setSizePolicy(policy);
}

TextBlock::~TextBlock() = default;

QSizeF TextBlock::layOut(qreal width) const
{
    return layOutLines(m_wrap == Wrap::None ? kUnbounded : std::max<qreal>(width, 1.0));
}

QSizeF TextBlock::layOutLines(qreal lineWidth) const
{
    if (m_laid.empty()) {
        m_laid.resize(m_paragraphs.size());
        QTextOption option;
        option.setWrapMode(m_wrap == Wrap::Words ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                                 : QTextOption::NoWrap);
        for (qsizetype i = 0; i < m_paragraphs.size(); ++i) {
            const TextParagraph &paragraph = m_paragraphs.at(i);
            auto layout = std::make_unique<QTextLayout>(paragraph.text.text, paragraph.font);
            layout->setFormats(paragraph.text.formats);
            layout->setTextOption(option);
            layout->setCacheEnabled(true);
            m_laid[size_t(i)].layout = std::move(layout);
        }
        m_layoutWidth = -1;
    }
    if (lineWidth == m_layoutWidth)
        return m_layoutSize;
    qreal top = 0;
    qreal widest = 0;
    for (qsizetype i = 0; i < m_paragraphs.size(); ++i) {
        const TextParagraph &paragraph = m_paragraphs.at(i);
        Laid &laid = m_laid[size_t(i)];
        if (i > 0)
            top += paragraph.gapBefore;
        qreal height = 0;
        QTextLayout &layout = *laid.layout;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(std::max<qreal>(lineWidth - paragraph.indent, 1.0));
            line.setPosition(QPointF(0, height));
            height += line.height();
            widest = std::max(widest, paragraph.indent + line.naturalTextWidth());
        }
        layout.endLayout();
        laid.top = top;
        laid.height = height;
        top += height;
    }
    m_layoutWidth = lineWidth;
    m_layoutSize = QSizeF(widest, top);
    return m_layoutSize;
}

QSizeF TextBlock::naturalSize() const
{
    if (!m_natural)
        m_natural = layOutLines(kUnbounded);
    return *m_natural;
}

int TextBlock::heightForWidth(int width) const
{
    if (m_wrap == Wrap::None)
        return sizeHint().height();
    return int(std::ceil(layOut(width).height()));
}

QSize TextBlock::sizeHint() const
{
    const QSizeF natural = naturalSize();
    return QSize(int(std::ceil(natural.width())), int(std::ceil(natural.height())));
}

QSize TextBlock::minimumSizeHint() const
{
    if (m_wrap == Wrap::None)
        return sizeHint();
    return QSize(0, 0);
}

void TextBlock::paintEvent(QPaintEvent *event)
{
    layOut(width());
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QRect clip = event->rect();
    for (qsizetype i = 0; i < m_paragraphs.size(); ++i) {
        const TextParagraph &paragraph = m_paragraphs.at(i);
        const Laid &laid = m_laid[size_t(i)];
        if (laid.top > clip.bottom() || laid.top + laid.height < clip.top())
            continue;
        if (!paragraph.markers.isEmpty()) {
            painter.setFont(font());
            const qreal baseline = laid.top + QFontMetricsF(font()).ascent();
            for (const TextParagraph::Marker &marker : paragraph.markers)
                painter.drawText(QPointF(marker.x, baseline), marker.text);
        }
        laid.layout->draw(&painter, QPointF(paragraph.indent, laid.top),
                          selectionIn(int(i), int(paragraph.text.text.size())));
    }
}

int TextBlock::paragraphAt(qreal y) const
{
    const auto found = std::find_if(m_laid.cbegin(), m_laid.cend(),
                                    [y](const Laid &laid) { return y < laid.top + laid.height; });
    return found == m_laid.cend() ? int(m_laid.size()) - 1 : int(found - m_laid.cbegin());
}

TextPosition TextBlock::positionAt(QPointF point) const
{
    if (m_paragraphs.isEmpty())
        return {};
    layOut(width());
    const int index = paragraphAt(point.y());
    const Laid &laid = m_laid[size_t(index)];
    const QTextLayout &layout = *laid.layout;
    const qreal y = point.y() - laid.top;
    const qreal x = point.x() - m_paragraphs.at(index).indent;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        if (y < line.y() + line.height() || i == layout.lineCount() - 1)
            return {index, line.xToCursor(x)};
    }
    return {index, 0};
}

int TextBlock::linkAt(QPointF point) const
{
    if (m_paragraphs.isEmpty())
        return -1;
    layOut(width());
    const int index = paragraphAt(point.y());
    const StyledText &text = m_paragraphs.at(index).text;
    if (text.links.isEmpty())
        return -1;
    const Laid &laid = m_laid[size_t(index)];
    const qreal y = point.y() - laid.top;
    const qreal x = point.x() - m_paragraphs.at(index).indent;
    for (int i = 0; i < laid.layout->lineCount(); ++i) {
        const QTextLine line = laid.layout->lineAt(i);
        if (y < line.y() || y >= line.y() + line.height())
            continue;
        if (x < line.x() || x >= line.x() + line.naturalTextWidth())
            return -1;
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
    const int last = std::min(to.cell, int(m_paragraphs.size()) - 1);
    for (int index = std::max(from.cell, 0); index <= last; ++index) {
        if (index > from.cell)
            out += QLatin1Char('\n');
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
    const auto [start, end] = wordRange(m_paragraphs.at(position.cell).text.text, position.offset);
    return {{position.cell, start}, {position.cell, end}};
}

} // namespace zhixiu
