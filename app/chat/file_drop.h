#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>

class QMimeData;

namespace zhixiu {

// Watches a window for files dragged over it and dropped on it. Only local files count; other
// drags (text, web addresses) are left to the widgets under the pointer.
class FileDrop : public QObject
{
    Q_OBJECT

public:
    explicit FileDrop(QWidget *window, QObject *parent = nullptr);
    ~FileDrop() override;

    bool dragging() const { return m_dragging; }

Q_SIGNALS:
    void draggingChanged(bool dragging);
    void dropped(QStringList paths);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static QStringList localFiles(const QMimeData *mime);
    bool inWindow(QObject *watched) const;
    void setDragging(bool dragging);

    QPointer<QWidget> m_window;
    bool m_dragging = false;
    // A leave is followed at once by an enter when the pointer moves between widgets of the
    // window; the flag drops only when no enter came.
    bool m_leavePending = false;
};

} // namespace zhixiu
