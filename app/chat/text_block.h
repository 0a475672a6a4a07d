#pragma once

#include "chat/selectable_text.h"

#include <QFont>

#include <memory>
#include <optional>

namespace zhixiu {

// One paragraph of a TextBlock.
struct TextParagraph
{
    // A list marker ("• ", "3. ") painted at `x` on the paragraph's first line.
    struct Marker
    {
        QString text;
        int x = 0;
    };

    StyledText text;
    QFont font;
    // Where the text starts; markers live left of it.
    int indent = 0;
    // Space above the paragraph; the first paragraph's is ignored.
    int gapBefore = 0;
    QList<Marker> markers;
};

// Rich text paragraphs stacked in one widget: wrapped at the available width (paragraphs,
// headings, list items) or kept on their lines at their natural width (code). Selection runs
// across the paragraphs.
class TextBlock : public SelectableText
{
    Q_OBJECT

public:
    enum class Wrap { Words, None };

    TextBlock(QList<TextParagraph> paragraphs, Wrap wrap, QWidget *parent = nullptr);
    ~TextBlock() override;

    int paragraphCount() const { return int(m_paragraphs.size()); }
    const TextParagraph &paragraph(int index) const { return m_paragraphs.at(index); }
    // The paragraphs' text, one line break between paragraphs.
    QString text() const { return plainText(); }
    Wrap wrap() const { return m_wrap; }

    bool hasHeightForWidth() const override { return m_wrap == Wrap::Words; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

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
        qreal height = 0;
    };

    // Lays every paragraph out for `width` (unbounded for unwrapped text); the size taken.
    QSizeF layOut(qreal width) const;
    QSizeF layOutLines(qreal lineWidth) const;
    QSizeF naturalSize() const;
    // The paragraph at height `y`: the first one whose bottom is below it, else the last.
    int paragraphAt(qreal y) const;

    QList<TextParagraph> m_paragraphs;
    Wrap m_wrap;
    mutable std::vector<Laid> m_laid;
    mutable qreal m_layoutWidth = -1;
    mutable QSizeF m_layoutSize;
    mutable std::optional<QSizeF> m_natural;
};

} // namespace zhixiu
