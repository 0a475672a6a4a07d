/*
 * Keeps a content widget laid out at the full size of a screen widget and switches it between
 * lying beneath an opaque cover and lying on top. Construction ends in the covered state. cover()
 * and uncover() change the cover, the mouse transparency, the enabled state and the stacking order
 * together, and m_covered tells the tab handling which state holds.
 */
#include "campus_page/visit_overlay.h"

#include "ui/announcer.h"

#include <QApplication>
#include <QEvent>
#include <QStackedLayout>

namespace zhixiu::campus {

namespace {

bool tabStop(QWidget *widget)
{
    return (widget->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !widget->focusProxy()
        && widget->isEnabled() && widget->isVisible();
}

} // namespace

VisitOverlay::VisitOverlay(QWidget *screen, QWidget *content)
    : QWidget(screen)
{
    setObjectName(QStringLiteral("campus-visit"));
    // Uncovered, nothing of the conversation may show through the visit's own rows.
    setAutoFillBackground(true);
    m_stack = new QStackedLayout(this);
    m_stack->setStackingMode(QStackedLayout::StackAll);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_stack->addWidget(content);
    m_cover = new QWidget(this);
    m_cover->setObjectName(QStringLiteral("campus-visit-cover"));
    m_cover->setAutoFillBackground(true);
    m_cover->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_stack->addWidget(m_cover);
    setGeometry(screen->rect());
    // The screen's resizes reach the overlay through this filter; its stacked layout then sizes
    // the content and the cover.
    screen->installEventFilter(this);
    cover();
    show();
}

void VisitOverlay::cover()
{
    m_covered = true;
    m_stack->setCurrentWidget(m_cover);
    m_cover->show();
    m_cover->raise();
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    // Disabling also takes the focus from a widget inside, which Qt doesn't leave on a disabled
    // one.
    setEnabled(false);
    lower();
}

void VisitOverlay::uncover(const QString &name)
{
    m_covered = false;
    m_cover->hide();
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    setEnabled(true);
    raise();
    setAccessibleName(name);
    ui::announce(this, name);
}

bool VisitOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return false;
}

bool VisitOverlay::focusNextPrevChild(bool next)
{
    if (m_covered)
        return QWidget::focusNextPrevChild(next);
    QWidget *from = QApplication::focusWidget();
    if (!from || !isAncestorOf(from))
        from = this;
    QWidget *widget = from;
    // The focus chain is a ring, so the walk ends at its starting point. With one tab stop that
    // has the focus already, it comes round to that same widget.
    do {
        widget = next ? widget->nextInFocusChain() : widget->previousInFocusChain();
        if (widget != this && isAncestorOf(widget) && tabStop(widget)) {
            widget->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    } while (widget && widget != from);
    // Saying true without a stop found keeps the focus here; false would let it move on.
    return true;
}

} // namespace zhixiu::campus
