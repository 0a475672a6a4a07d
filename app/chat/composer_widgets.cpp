#include "chat/composer_widgets.h"

#include "chat/message_content.h"
#include "ui/buttons.h"
#include "ui/motion.h"
#include "ui/shown_name.h"
#include "ui/theme.h"

#include <QAbstractTextDocumentLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace zhixiu {

namespace {

constexpr int kChipHeight = 32;
constexpr int kChipIconSize = 18;
constexpr int kChipNameWidth = 160;

} // namespace

ChatInput::ChatInput(QWidget *parent)
    : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("chat-input"));
    setPlaceholderText(QStringLiteral("发消息…"));
    // The hint goes when typing starts; the name stays.
    setAccessibleName(QStringLiteral("发消息…"));
    setAccessibleDescription(QStringLiteral("回车发送，Shift+Enter 换行"));
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    document()->setDocumentMargin(0);
    // The layout reports its size in lines, also when a resize rewraps the text.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &ChatInput::fitHeight);
    fitHeight();
}

void ChatInput::keyPressEvent(QKeyEvent *event)
{
    // Key_Enter is the keypad's key; only the main one sends.
    if (event->key() == Qt::Key_Return && !(event->modifiers() & Qt::ShiftModifier)
        && !m_composing) {
        event->accept();
        Q_EMIT sendRequested();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void ChatInput::inputMethodEvent(QInputMethodEvent *event)
{
    m_composing = !event->preeditString().isEmpty();
    QPlainTextEdit::inputMethodEvent(event);
}

bool ChatInput::canInsertFromMimeData(const QMimeData *source) const
{
    return source->hasImage() || QPlainTextEdit::canInsertFromMimeData(source);
}

void ChatInput::insertFromMimeData(const QMimeData *source)
{
    // Office programs put a picture of copied text beside the text: the text wins.
    if (source->hasImage() && source->text().isEmpty()) {
        const QImage image = qvariant_cast<QImage>(source->imageData());
        if (!image.isNull()) {
            Q_EMIT imagePasted(image);
            return;
        }
    }
    QPlainTextEdit::insertFromMimeData(source);
}

bool ChatInput::event(QEvent *event)
{
    const bool handled = QPlainTextEdit::event(event);
    switch (event->type()) {
    case QEvent::Polish:
    case QEvent::Resize:
    case QEvent::FontChange:
    case QEvent::StyleChange:
        fitHeight();
        break;
    default:
        break;
    }
    return handled;
}

void ChatInput::fitHeight()
{
    // Lines in fallback fonts (CJK, emoji) can be taller than the field's own font, so add up
    // the laid-out lines rather than counting font lines.
    QAbstractTextDocumentLayout *layout = document()->documentLayout();
    qreal content = 0;
    int lines = 0;
    for (QTextBlock block = document()->firstBlock(); block.isValid() && lines < maxVisibleLines;
         block = block.next()) {
        layout->blockBoundingRect(block);
        const QTextLayout *text = block.layout();
        for (int i = 0; i < text->lineCount() && lines < maxVisibleLines; ++i, ++lines)
            content += text->lineAt(i).height();
    }
    if (lines == 0)
        content = fontMetrics().lineSpacing();
    // The style sheet's border and padding become the contents margins once polished; the
    // field scrolls unless one pixel more than its lines is free.
    const QMargins margins = contentsMargins() + viewportMargins();
    setFixedHeight(int(std::ceil(content)) + 1 + margins.top() + margins.bottom());
}

ProgressRing::ProgressRing(int diameter, qreal stroke, QWidget *parent)
    : QWidget(parent)
    , m_stroke(stroke)
{
    setFixedSize(diameter, diameter);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_spin.setStartValue(0.0);
    m_spin.setEndValue(1.0);
    m_spin.setDuration(1400);
    m_spin.setLoopCount(-1);
    connect(&m_spin, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void ProgressRing::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(ui::currentTheme().colors.primary, m_stroke, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    const qreal inset = m_stroke / 2.0;
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    // Without motion the ring stands still at three quarters.
    const double t
        = m_spin.state() == QAbstractAnimation::Running ? m_spin.currentValue().toDouble() : 0.375;
    // The arc turns once per cycle while it grows to three quarters and shrinks again.
    const double sweep = 30.0 + 240.0 * (t < 0.5 ? t * 2.0 : (1.0 - t) * 2.0);
    const double start = 90.0 - t * 720.0;
    painter.drawArc(box, int(start * 16), int(-sweep * 16));
}

void ProgressRing::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!ui::reducedMotion())
        m_spin.start();
}

void ProgressRing::hideEvent(QHideEvent *event)
{
    m_spin.stop();
    QWidget::hideEvent(event);
}

FlowLayout::FlowLayout(int horizontalSpacing, int verticalSpacing, QWidget *parent)
    : QLayout(parent)
    , m_horizontalSpacing(horizontalSpacing)
    , m_verticalSpacing(verticalSpacing)
{ }

FlowLayout::~FlowLayout()
{
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
}

QLayoutItem *FlowLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    return m_items.takeAt(index);
}

int FlowLayout::heightForWidth(int width) const
{
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const
{
    QSize size;
    for (const QLayoutItem *item : m_items)
        size = size.expandedTo(item->minimumSize());
    const QMargins margins = contentsMargins();
    return size + QSize(margins.left() + margins.right(), margins.top() + margins.bottom());
}

void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect &rect, bool apply) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int lineHeight = 0;
    for (QLayoutItem *item : m_items) {
        const QSize hint = item->sizeHint();
        if (x > area.x() && x + hint.width() > area.right() + 1) {
            x = area.x();
            y += lineHeight + m_verticalSpacing;
            lineHeight = 0;
        }
        if (apply)
            item->setGeometry(QRect(QPoint(x, y), hint));
        x += hint.width() + m_horizontalSpacing;
        lineHeight = std::max(lineHeight, hint.height());
    }
    const QMargins margins = contentsMargins();
    return y + lineHeight - rect.y() + margins.bottom();
}

StagedChip::StagedChip(const QString &fileName, QWidget *parent)
    : QWidget(parent)
{
    const QString name = shownName(fileName);
    setObjectName(QStringLiteral("staged-file"));
    setToolTip(name);
    setFixedHeight(kChipHeight);
    const ui::Theme &theme = ui::currentTheme();
    const QColor iconColor = theme.colors.onSurfaceVariant;

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 0, 4, 0);
    layout->setSpacing(8);

    auto *glyph = new QLabel(this);
    glyph->setPixmap(ui::icon(fileIconGlyph(fileIcon(name)), iconColor)
                         .pixmap(QSize(kChipIconSize, kChipIconSize), devicePixelRatioF()));
    glyph->setFixedSize(kChipIconSize, kChipIconSize);
    layout->addWidget(glyph);

    auto *label = new QLabel(this);
    label->setObjectName(QStringLiteral("staged-file-name"));
    label->setTextFormat(Qt::PlainText);
    label->setFont(theme.font(ui::TextRole::LabelLarge));
    label->setText(label->fontMetrics().elidedText(name, Qt::ElideRight, kChipNameWidth));
    label->setToolTip(name);
    layout->addWidget(label);

    m_remove = ui::makeIconButton(ui::Icon::Close, QStringLiteral("移除 ") + name, this, 18);
    m_remove->setObjectName(QStringLiteral("staged-file-remove"));
    m_remove->setStyleSheet(QStringLiteral("QToolButton { padding: 3px; border-radius: 12px; }"));
    layout->addWidget(m_remove);
}

void StagedChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ui::currentTheme().colors.outlineVariant, 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8.0, 8.0);
}

StagedStrip::StagedStrip(QWidget *parent)
    : QScrollArea(parent)
    , m_content(new QWidget)
    , m_flow(new FlowLayout(8, 4, m_content))
{
    setObjectName(QStringLiteral("staged-files"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_flow->setContentsMargins(12, 8, 12, 0);
    m_content->setAutoFillBackground(false);
    setWidget(m_content);
    viewport()->setAutoFillBackground(false);
}

void StagedStrip::setChips(const QList<StagedChip *> &chips)
{
    // A chip goes away from its own delete button's click: detach it now, delete it later.
    while (QLayoutItem *item = m_flow->takeAt(0)) {
        QWidget *chip = item->widget();
        chip->hide();
        chip->setParent(nullptr);
        chip->deleteLater();
        delete item;
    }
    for (StagedChip *chip : chips) {
        chip->setParent(m_content);
        m_flow->addWidget(chip);
        chip->show();
    }
    fitHeight();
}

QList<StagedChip *> StagedStrip::chips() const
{
    QList<StagedChip *> found;
    for (int i = 0; i < m_flow->count(); ++i)
        found << qobject_cast<StagedChip *>(m_flow->itemAt(i)->widget());
    return found;
}

void StagedStrip::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    fitHeight();
}

void StagedStrip::fitHeight()
{
    // A scroll bar narrows the viewport, so measure against the width the chips will get.
    int width = viewport()->width();
    if (!verticalScrollBar()->isVisible())
        width = std::max(width, this->width());
    setFixedHeight(std::min(maxHeight, m_flow->heightForWidth(width)));
}

} // namespace zhixiu
