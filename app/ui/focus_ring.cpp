#include "ui/focus_ring.h"

#include "ui/theme.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPainter>
#include <QWidget>

namespace zhixiu::ui {

namespace {

class FocusRing : public QObject
{
public:
    explicit FocusRing(QWidget *widget)
        : QObject(widget)
        , m_widget(widget)
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_widget)
            return false;
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            m_widget->update();
            return false;
        }
        if (event->type() != QEvent::Paint || !m_widget->hasFocus())
            return false;
        // The widget paints first, then the ring goes over it, within the same paint event.
        m_widget->removeEventFilter(this);
        QCoreApplication::sendEvent(m_widget, event);
        m_widget->installEventFilter(this);
        QPainter painter(m_widget);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(currentTheme().colors.primary, 2.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(m_widget->rect()).adjusted(1, 1, -1, -1));
        return true;
    }

private:
    QWidget *m_widget;
};

} // namespace

void addFocusRing(QWidget *widget)
{
    new FocusRing(widget);
}

} // namespace zhixiu::ui
