#include "chat/file_drop.h"

#include <QApplication>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

namespace zhixiu {

FileDrop::FileDrop(QWidget *window, QObject *parent)
    : QObject(parent)
    , m_window(window)
{
    window->setAcceptDrops(true);
    // Widgets inside the window that take drops themselves (the text field) get the drag
    // events first, so they are watched at the application.
    qApp->installEventFilter(this);
}

FileDrop::~FileDrop()
{
    qApp->removeEventFilter(this);
}

QStringList FileDrop::localFiles(const QMimeData *mime)
{
    QStringList paths;
    if (!mime || !mime->hasUrls())
        return paths;
    for (const QUrl &url : mime->urls()) {
        if (url.isLocalFile() && !url.toLocalFile().isEmpty())
            paths << url.toLocalFile();
    }
    return paths;
}

bool FileDrop::inWindow(QObject *watched) const
{
    if (!m_window || !watched->isWidgetType())
        return false;
    return static_cast<QWidget *>(watched)->window() == m_window;
}

bool FileDrop::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        if (!inWindow(watched))
            return false;
        auto *drag = static_cast<QDragMoveEvent *>(event);
        if (localFiles(drag->mimeData()).isEmpty())
            return false;
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
        m_leavePending = false;
        setDragging(true);
        return true;
    }
    case QEvent::DragLeave:
        if (!inWindow(watched) || !m_dragging)
            return false;
        m_leavePending = true;
        QTimer::singleShot(0, this, [this] {
            if (m_leavePending) {
                m_leavePending = false;
                setDragging(false);
            }
        });
        return false;
    case QEvent::Drop: {
        if (!inWindow(watched))
            return false;
        auto *drop = static_cast<QDropEvent *>(event);
        const QStringList paths = localFiles(drop->mimeData());
        if (paths.isEmpty())
            return false;
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        m_leavePending = false;
        setDragging(false);
        Q_EMIT dropped(paths);
        return true;
    }
    default:
        return false;
    }
}

void FileDrop::setDragging(bool dragging)
{
    if (m_dragging == dragging)
        return;
    m_dragging = dragging;
    Q_EMIT draggingChanged(dragging);
}

} // namespace zhixiu
