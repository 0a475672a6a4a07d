/*
 * A button laid out as an optional icon, a title over a subtitle, trailing widgets and an optional
 * chevron. The focus policy doubles as the activatable flag: the constructor sets it from the
 * options, and hit testing, the Enter keys and painting read it back, so changing it later changes
 * all three. Size queries go to the layout, because the wrapping labels make the height depend on
 * the width.
 */
#include "ui/list_row.h"

#include "ui/labels.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace zhixiu::ui {

namespace {

QLabel *iconLabel(Icon glyph, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setPixmap(icon(glyph, currentTheme().colors.onSurfaceVariant).pixmap(24, 24));
    label->setFixedSize(24, 24);
    // Lets clicks on the icon reach the row behind it.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

} // namespace

ListRow::ListRow(const QString &title, const QString &subtitle, Options options, QWidget *parent)
    : QAbstractButton(parent)
    , m_row(new QHBoxLayout(this))
    , m_title(plainLabel(title, this, TextRole::BodyLarge))
    , m_subtitle(plainLabel(subtitle, this))
{
    setText(title);
    setAccessibleName(title);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    if (options.activatable) {
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
    } else {
        setFocusPolicy(Qt::NoFocus);
    }
    m_row->setContentsMargins(16, 8, 16, 8);
    m_row->setSpacing(16);
    if (options.leading)
        m_row->addWidget(iconLabel(*options.leading, this), 0, Qt::AlignVCenter);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title->setTextInteractionFlags(Qt::NoTextInteraction);
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(m_title);
    m_subtitle->setForegroundRole(QPalette::PlaceholderText);
    m_subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_subtitle->setVisible(!subtitle.isEmpty());
    texts->addWidget(m_subtitle);
    m_row->addLayout(texts, 1);
    // The slot after the texts: 2 with a leading icon, 1 without. addTrailing() inserts here and
    // advances it, so widgets keep their call order and stay before the chevron.
    m_trailingAt = m_row->count();
    if (options.chevron)
        m_row->addWidget(iconLabel(Icon::ChevronRight, this), 0, Qt::AlignVCenter);
}

void ListRow::addTrailing(QWidget *widget)
{
    widget->setParent(this);
    m_row->insertWidget(m_trailingAt++, widget, 0, Qt::AlignVCenter);
}

QSize ListRow::sizeHint() const
{
    return m_row->sizeHint();
}

QSize ListRow::minimumSizeHint() const
{
    return m_row->minimumSize();
}

bool ListRow::hasHeightForWidth() const
{
    return m_row->hasHeightForWidth();
}

int ListRow::heightForWidth(int width) const
{
    return m_row->totalHeightForWidth(width);
}

bool ListRow::hitButton(const QPoint &pos) const
{
    // Keeps the mouse from pressing a row that is not activatable.
    return focusPolicy() != Qt::NoFocus && rect().contains(pos);
}

void ListRow::keyPressEvent(QKeyEvent *event)
{
    if (focusPolicy() != Qt::NoFocus
        && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        // The base class handles Space but not these keys.
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void ListRow::paintEvent(QPaintEvent *)
{
    if (focusPolicy() == Qt::NoFocus)
        return;
    const ColorScheme &colors = currentTheme().colors;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Pressed and focused rows share the stronger tint, and both take precedence over hover.
    const double state = isDown() ? 0.12 : hasFocus() ? 0.12 : underMouse() ? 0.08 : 0.0;
    if (state > 0) {
        painter.setBrush(withOpacity(colors.onSurface, state));
        painter.drawRoundedRect(QRectF(rect()), 12.0, 12.0);
    }
    if (hasFocus()) {
        painter.setPen(QPen(colors.secondary, 2.0));
        painter.setBrush(Qt::NoBrush);
        // Inset by half the 2 px pen, so the ring is not cut off at the widget's edge.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1.0, 1.0, -1.0, -1.0), 12.0, 12.0);
    }
}

} // namespace zhixiu::ui
