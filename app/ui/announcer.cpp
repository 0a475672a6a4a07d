#include "ui/announcer.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

namespace zhixiu::ui {

namespace {

const QString kName = QStringLiteral("live-region");

class LiveRegion : public QWidget
{
    Q_OBJECT

public:
    explicit LiveRegion(QWidget *window)
        : QWidget(window)
    {
        setObjectName(kName);
        setFocusPolicy(Qt::NoFocus);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setGeometry(0, 0, 1, 1);
        show();
    }

    QString text() const { return m_text; }

    void say(const QString &text)
    {
        m_text = text;
        // Readers speak a notification when it shows; the rename carries the text for those
        // that follow names instead.
        QAccessibleEvent renamed(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&renamed);
        QAccessibleEvent shown(this, QAccessible::ObjectShow);
        QAccessible::updateAccessibility(&shown);
    }

private:
    QString m_text;
};

class LiveRegionAccessible : public QAccessibleWidget
{
public:
    explicit LiveRegionAccessible(LiveRegion *region)
        : QAccessibleWidget(region, QAccessible::Notification)
    { }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name)
            return static_cast<const LiveRegion *>(widget())->text();
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface *liveRegionFactory(const QString &, QObject *object)
{
    // Asked with the most derived class first.
    if (auto *region = qobject_cast<LiveRegion *>(object))
        return new LiveRegionAccessible(region);
    return nullptr;
}

} // namespace

QWidget *liveRegion(QWidget *anyWidgetInWindow)
{
    return anyWidgetInWindow->window()->findChild<LiveRegion *>(kName, Qt::FindDirectChildrenOnly);
}

void announce(QWidget *anyWidgetInWindow, const QString &text)
{
    static const bool installed = [] {
        QAccessible::installFactory(liveRegionFactory);
        return true;
    }();
    Q_UNUSED(installed);
    if (text.isEmpty())
        return;
    QWidget *window = anyWidgetInWindow->window();
    auto *region = static_cast<LiveRegion *>(liveRegion(window));
    if (!region)
        region = new LiveRegion(window);
    region->say(text);
}

} // namespace zhixiu::ui

#include "announcer.moc"
