#include "settings/quiet_hours_range.h"

#include "ui/theme.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace zhixiu {

namespace {

constexpr int kThumbRadius = 10;
constexpr int kTrackHeight = 4;

// One thumb of the bar for assistive technology: a slider with its own value.
class ThumbAccessible : public QAccessibleInterface, public QAccessibleValueInterface
{
public:
    ThumbAccessible(QuietHoursRange *range, int thumb)
        : m_range(range)
        , m_thumb(thumb)
    { }

    bool isValid() const override { return !m_range.isNull(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return parent() ? parent()->window() : nullptr; }
    QAccessibleInterface *focusChild() const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    QAccessibleInterface *parent() const override
    {
        return QAccessible::queryAccessibleInterface(m_range.data());
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name || kind == QAccessible::Value)
            return m_range->thumbText(value());
        return {};
    }
    void setText(QAccessible::Text, const QString &) override { }
    QRect rect() const override
    {
        const QPoint centre
            = m_range->mapToGlobal(QPoint(int(std::lround(thumbX())), m_range->height() / 2));
        return {centre.x() - kThumbRadius, centre.y() - kThumbRadius, 2 * kThumbRadius,
                2 * kThumbRadius};
    }
    QAccessible::Role role() const override { return QAccessible::Slider; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.focusable = true;
        state.focused = m_range->hasFocus() && m_range->keyboardThumb() == m_thumb;
        state.disabled = !m_range->isEnabled();
        return state;
    }
    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return nullptr;
    }

    QVariant currentValue() const override { return value(); }
    void setCurrentValue(const QVariant &value) override
    {
        m_range->adjust(m_thumb, value.toDouble());
    }
    QVariant maximumValue() const override { return QuietHoursRange::kDay; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }

private:
    int value() const { return m_thumb == 0 ? m_range->lower() : m_range->upper(); }
    double thumbX() const
    {
        const int span = std::max(0, m_range->width() - 2 * QuietHoursRange::kSideMargin);
        return QuietHoursRange::kSideMargin + double(value()) / QuietHoursRange::kDay * span;
    }

    QPointer<QuietHoursRange> m_range;
    int m_thumb;
};

// The bar for assistive technology: a group of its two thumbs.
class RangeAccessible : public QAccessibleWidget
{
public:
    explicit RangeAccessible(QuietHoursRange *range)
        : QAccessibleWidget(range, QAccessible::Grouping)
    {
        for (int thumb = 0; thumb < 2; ++thumb)
            m_thumbs[thumb]
                = QAccessible::registerAccessibleInterface(new ThumbAccessible(range, thumb));
    }
    ~RangeAccessible() override
    {
        for (const QAccessible::Id id : m_thumbs)
            QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return 2; }
    QAccessibleInterface *child(int index) const override
    {
        if (index < 0 || index > 1)
            return nullptr;
        return QAccessible::accessibleInterface(m_thumbs[index]);
    }
    int indexOfChild(const QAccessibleInterface *child) const override
    {
        for (int thumb = 0; thumb < 2; ++thumb)
            if (QAccessible::accessibleInterface(m_thumbs[thumb]) == child)
                return thumb;
        return -1;
    }
    QAccessibleInterface *focusChild() const override
    {
        auto *range = static_cast<QuietHoursRange *>(widget());
        return range->hasFocus() ? child(range->keyboardThumb()) : nullptr;
    }

private:
    QAccessible::Id m_thumbs[2] = {};
};

QAccessibleInterface *accessibleFactory(const QString &, QObject *object)
{
    if (auto *range = qobject_cast<QuietHoursRange *>(object))
        return new RangeAccessible(range);
    return nullptr;
}

} // namespace

QuietHoursRange::QuietHoursRange(int start, int end, bool enabled, Changed changed, QWidget *parent)
    : QWidget(parent)
    , m_start(start)
    , m_end(end)
    , m_enabled(enabled)
    , m_changed(std::move(changed))
{
    static const bool accessible = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    Q_UNUSED(accessible);
    setObjectName(QStringLiteral("quiet-hours-range"));
    setAccessibleName(QStringLiteral("免打扰时段"));
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setEnabled(enabled);
}

void QuietHoursRange::setValues(int start, int end, bool enabled)
{
    if (start == m_start && end == m_end && enabled == m_enabled)
        return;
    m_start = start;
    m_end = end;
    m_enabled = enabled;
    setEnabled(enabled);
    announceValues();
    update();
}

int QuietHoursRange::lower() const
{
    return std::min(m_start, m_end);
}

int QuietHoursRange::upper() const
{
    return std::max(m_start, m_end);
}

QString QuietHoursRange::thumbText(int value) const
{
    const QString which = value == m_start ? QStringLiteral("开始") : QStringLiteral("结束");
    return QStringLiteral("%1 %2 时 %3 分").arg(which).arg(value / 60).arg(value % 60);
}

void QuietHoursRange::adjust(int thumb, double value)
{
    if (!m_enabled)
        return;
    int lo = lower();
    int hi = upper();
    const int minutes = int(std::lround(std::clamp(value, 0.0, double(kDay))));
    if (thumb == 0)
        lo = std::min(minutes, hi);
    else
        hi = std::max(minutes, lo);
    if (m_changed) {
        if (overMidnight())
            m_changed(hi, lo);
        else
            m_changed(lo, hi);
    }
}

QSize QuietHoursRange::sizeHint() const
{
    return {320, 2 * kVerticalMargin + 2 * kThumbRadius};
}

QSize QuietHoursRange::minimumSizeHint() const
{
    return {2 * kSideMargin, sizeHint().height()};
}

double QuietHoursRange::position(double x, int width) const
{
    const int span = width - 2 * kSideMargin;
    // A bar no wider than its margins has no track; every press lands on its start.
    if (span <= 0)
        return 0;
    return std::clamp((x - kSideMargin) / span, 0.0, 1.0) * kDay;
}

void QuietHoursRange::select(double x, int width)
{
    const double p = position(x, width);
    const double ds = std::abs(p - m_start);
    const double de = std::abs(p - m_end);
    bool pickStart;
    if (std::abs(ds - de) >= 1)
        pickStart = ds < de;
    else
        pickStart = !m_lastPick;
    m_draggingStart = pickStart;
    m_lastPick = pickStart;
    m_minuteOffset = (pickStart ? m_start : m_end) % 60;
}

void QuietHoursRange::move(double x, int width)
{
    const int hour = int(std::lround(position(x, width) / 60));
    const int time = hour == 24 ? kDay : hour * 60 + m_minuteOffset;
    if (!m_changed)
        return;
    if (m_draggingStart)
        m_changed(time, m_end);
    else
        m_changed(m_start, time);
}

double QuietHoursRange::thumbX(int value) const
{
    const int span = std::max(0, width() - 2 * kSideMargin);
    return kSideMargin + double(value) / kDay * span;
}

void QuietHoursRange::announceValues()
{
    QAccessibleValueChangeEvent event(this, lower());
    QAccessible::updateAccessibility(&event);
}

void QuietHoursRange::paintEvent(QPaintEvent *)
{
    const ui::ColorScheme &colors = ui::currentTheme().colors;
    QColor active = m_enabled ? colors.primary : ui::withOpacity(colors.onSurface, 0.32);
    QColor inactive = m_enabled ? ui::withOpacity(colors.primary, 0.24)
                                : ui::withOpacity(colors.onSurface, 0.12);
    if (overMidnight())
        std::swap(active, inactive);

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const double y = height() / 2.0;
    const double left = kSideMargin;
    const double right = std::max(left, double(width() - kSideMargin));
    const double lo = thumbX(lower());
    const double hi = thumbX(upper());
    const double half = kTrackHeight / 2.0;

    painter.setBrush(inactive);
    painter.drawRoundedRect(QRectF(left, y - half, lo - left, kTrackHeight), half, half);
    painter.drawRoundedRect(QRectF(hi, y - half, right - hi, kTrackHeight), half, half);
    painter.setBrush(active);
    painter.drawRect(QRectF(lo, y - half, hi - lo, kTrackHeight));

    const QColor thumb = m_enabled ? colors.primary : ui::withOpacity(colors.onSurface, 0.38);
    const double xs[2] = {lo, hi};
    for (int i = 0; i < 2; ++i) {
        if (hasFocus() && i == m_keyboardThumb) {
            painter.setBrush(ui::withOpacity(colors.primary, 0.16));
            painter.setPen(QPen(colors.primary, 2.0));
            painter.drawEllipse(QPointF(xs[i], y), kThumbRadius * 2.0 - 1, kThumbRadius * 2.0 - 1);
            painter.setPen(Qt::NoPen);
        }
        painter.setBrush(thumb);
        painter.drawEllipse(QPointF(xs[i], y), kThumbRadius, kThumbRadius);
    }
}

void QuietHoursRange::mousePressEvent(QMouseEvent *event)
{
    if (!m_enabled || event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_pressed = true;
    m_dragged = false;
    select(event->position().x(), width());
}

void QuietHoursRange::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_enabled || !m_pressed)
        return QWidget::mouseMoveEvent(event);
    m_dragged = true;
    move(event->position().x(), width());
}

void QuietHoursRange::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_enabled || !m_pressed || event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    m_pressed = false;
    if (!m_dragged)
        move(event->position().x(), width());
}

void QuietHoursRange::keyPressEvent(QKeyEvent *event)
{
    if (!m_enabled)
        return QWidget::keyPressEvent(event);
    const int value = m_keyboardThumb == 0 ? lower() : upper();
    int next;
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Down:
        next = value - 1;
        break;
    case Qt::Key_Right:
    case Qt::Key_Up:
        next = value + 1;
        break;
    case Qt::Key_PageDown:
        next = value - 60;
        break;
    case Qt::Key_PageUp:
        next = value + 60;
        break;
    case Qt::Key_Home:
        next = 0;
        break;
    case Qt::Key_End:
        next = kDay;
        break;
    default:
        return QWidget::keyPressEvent(event);
    }
    adjust(m_keyboardThumb, next);
}

void QuietHoursRange::focusInEvent(QFocusEvent *event)
{
    if (event->reason() == Qt::TabFocusReason)
        m_keyboardThumb = 0;
    else if (event->reason() == Qt::BacktabFocusReason)
        m_keyboardThumb = 1;
    QWidget::focusInEvent(event);
    update();
}

bool QuietHoursRange::focusNextPrevChild(bool next)
{
    // Tab walks from the lower thumb to the upper one before it leaves the bar.
    if (next && m_keyboardThumb == 0) {
        m_keyboardThumb = 1;
    } else if (!next && m_keyboardThumb == 1) {
        m_keyboardThumb = 0;
    } else {
        return QWidget::focusNextPrevChild(next);
    }
    update();
    if (QAccessibleInterface *bar = QAccessible::queryAccessibleInterface(this)) {
        QAccessibleEvent focus(bar->child(m_keyboardThumb), QAccessible::Focus);
        QAccessible::updateAccessibility(&focus);
    }
    return true;
}

} // namespace zhixiu
