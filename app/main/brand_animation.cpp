#include "main/brand_animation.h"

#include "ui/motion.h"
#include "ui/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEasingCurve>
#include <QEvent>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPropertyAnimation>
#include <QSvgRenderer>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace zhixiu {

namespace {

constexpr double kLayerShare = 0.65;
constexpr int kMaxBrandSide = 240;

const QColor kFirstLetterColor(0x86, 0x33, 0x4E);
const QColor kSecondLetterColor(0xBB, 0x62, 0x7C);

// Roboto when installed; otherwise the heaviest sans face the platform ships.
QFont letterFont(double pixelSize)
{
    QFont font;
    font.setFamilies(
        {QStringLiteral("Roboto"), QStringLiteral("Segoe UI"), QStringLiteral("Noto Sans CJK SC")});
    font.setWeight(QFont::Black);
    font.setPixelSize(std::max(1, int(std::lround(pixelSize))));
    return font;
}

// A letter whose line box is exactly its font size tall, the glyph's top at `topLeft`.
void drawLetter(QPainter &painter, const QString &letter, double size, QPointF topLeft,
                const QColor &color, const InterlockingBrand::Element &pose)
{
    // Unseen at the start of the run: no font to load for the first frame.
    if (pose.opacity <= 0.0)
        return;
    const QFont font = letterFont(size);
    const QFontMetricsF metrics(font);
    const double baseline = size * metrics.ascent() / (metrics.ascent() + metrics.descent());
    painter.save();
    painter.setOpacity(pose.opacity);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(topLeft + pose.offset + QPointF(0, baseline), letter);
    painter.restore();
}

QRectF fitted(const QRectF &box, QSizeF size)
{
    if (size.isEmpty())
        return box;
    size.scale(box.size(), Qt::KeepAspectRatio);
    QRectF out(QPointF(0, 0), size);
    out.moveCenter(box.center());
    return out;
}

// The overlay hides its child from assistive technology while it covers it; the mark is one
// image.
class LaunchAccessible : public QAccessibleWidget
{
public:
    explicit LaunchAccessible(AppLaunch *launch)
        : QAccessibleWidget(launch)
        , m_launch(launch)
    { }

    int childCount() const override
    {
        return m_launch->layer() ? 1 : QAccessibleWidget::childCount();
    }

    QAccessibleInterface *child(int index) const override
    {
        if (QWidget *layer = m_launch->layer())
            return index == 0 ? QAccessible::queryAccessibleInterface(layer) : nullptr;
        return QAccessibleWidget::child(index);
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (QWidget *layer = m_launch->layer())
            return child && child->object() == layer ? 0 : -1;
        return QAccessibleWidget::indexOfChild(child);
    }

private:
    AppLaunch *m_launch;
};

QAccessibleInterface *accessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("zhixiu::AppLaunch"))
        return new LaunchAccessible(static_cast<AppLaunch *>(object));
    if (className == QLatin1String("zhixiu::InterlockingBrand"))
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::Graphic);
    return nullptr;
}

void installAccessibility()
{
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    Q_UNUSED(installed);
}

// Covers the child: the page background, and every pointer event stops here.
class LaunchLayer : public QWidget
{
public:
    explicit LaunchLayer(QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("launch-overlay"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), ui::currentTheme().pageBackground);
    }

    bool event(QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::ContextMenu:
            event->accept();
            return true;
        case QEvent::PaletteChange:
            update();
            break;
        default:
            break;
        }
        return QWidget::event(event);
    }
};

} // namespace

double phase(double v, double a, double b)
{
    static const QEasingCurve easeOutCubic(QEasingCurve::OutCubic);
    return easeOutCubic.valueForProgress(std::clamp((v - a) / (b - a), 0.0, 1.0));
}

InterlockingBrand::Pose InterlockingBrand::pose(double v)
{
    const double first = phase(v, 0.0, 0.48);
    const double second = phase(v, 0.16, 0.65);
    const double emblem = phase(v, 0.42, 1.0);
    Pose pose;
    pose.firstLetter = {first, QPointF(-50.0 * (1.0 - first), 0.0)};
    pose.secondLetter = {second, QPointF(50.0 * (1.0 - second), 0.0)};
    pose.emblem = {emblem, QPointF(35.0 * (1.0 - emblem), -35.0 * (1.0 - emblem)),
                   0.75 + 0.25 * emblem, -153.0 * (1.0 - emblem)};
    return pose;
}

InterlockingBrand::InterlockingBrand(std::function<void()> onComplete, QWidget *parent)
    : QWidget(parent)
    , m_onComplete(std::move(onComplete))
    , m_controller(new QVariantAnimation(this))
{
    installAccessibility();
    setAccessibleName(kAccessibleLabel);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_controller->setStartValue(0.0);
    m_controller->setEndValue(1.0);
    m_controller->setDuration(int(kDuration.count()));
    connect(m_controller, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_value = value.toDouble();
        update();
    });
    connect(m_controller, &QVariantAnimation::finished, this, &InterlockingBrand::reportCompletion);
}

InterlockingBrand::~InterlockingBrand() = default;

int InterlockingBrand::side() const
{
    return m_side >= 0 ? m_side : std::min(width(), height());
}

void InterlockingBrand::setSide(int side)
{
    m_side = side;
    update();
}

void InterlockingBrand::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    start();
}

void InterlockingBrand::start()
{
    if (ui::reducedMotion()) {
        m_controller->stop();
        m_value = 1.0;
        update();
        reportCompletion();
        return;
    }
    // Shown again while running or after the end: the run goes on, or stays done.
    if (m_value == 0.0 && m_controller->state() == QAbstractAnimation::Stopped)
        m_controller->start();
}

void InterlockingBrand::reportCompletion()
{
    if (m_completionReported)
        return;
    m_completionReported = true;
    QTimer::singleShot(0, this, [this] {
        if (m_onComplete)
            m_onComplete();
    });
}

const QImage &InterlockingBrand::emblem(const QSizeF &box)
{
    const qreal ratio = devicePixelRatioF();
    const QSize pixels = (box * ratio).toSize();
    if (m_emblem.size() == pixels && m_emblem.devicePixelRatio() == ratio)
        return m_emblem;
    // Read when first seen: the run starts with the emblem hidden. Drawn from the vector image
    // at every frame's opacity, its gradients would fill the painter's colour-table cache, which
    // outlives the mark.
    QSvgRenderer renderer(QStringLiteral(":/assets/sakura.svg"));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
    renderer.render(&painter,
                    fitted(QRectF(QPointF(0, 0), QSizeF(pixels)), renderer.viewBoxF().size()));
    painter.end();
    image.setDevicePixelRatio(ratio);
    m_emblem = std::move(image);
    return m_emblem;
}

void InterlockingBrand::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform
                           | QPainter::TextAntialiasing);
    const double w = side();
    painter.translate((width() - w) / 2.0, (height() - w) / 2.0);
    const Pose now = pose(m_value);

    const QRectF box(0.31 * w, 0.0, 0.65 * w, 0.65 * w);
    const QPointF centre = box.center();
    if (now.emblem.opacity > 0.0) {
        painter.save();
        painter.setOpacity(now.emblem.opacity);
        painter.translate(now.emblem.offset);
        painter.translate(centre);
        painter.rotate(now.emblem.rotation);
        painter.scale(now.emblem.scale, now.emblem.scale);
        painter.translate(-centre);
        painter.drawImage(box, emblem(box.size()));
        painter.restore();
    }

    drawLetter(painter, QStringLiteral("Z"), 0.8 * w, QPointF(0.08 * w, 0.14 * w),
               kFirstLetterColor, now.firstLetter);
    drawLetter(painter, QStringLiteral("X"), 0.75 * w, QPointF(0.28 * w, 0.27 * w),
               kSecondLetterColor, now.secondLetter);
}

AppLaunch::AppLaunch(QWidget *child, QWidget *parent)
    : ui::LaunchCover(parent)
    , m_child(child)
    , m_layer(new LaunchLayer(this))
    , m_brand(new InterlockingBrand([this] { brandCompleted(); }, m_layer))
{
    installAccessibility();
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    m_layer->raise();
    placeLayer();
}

AppLaunch::~AppLaunch() = default;

void AppLaunch::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeLayer();
}

void AppLaunch::placeLayer()
{
    if (!m_layer)
        return;
    m_layer->setGeometry(rect());
    m_brand->setGeometry(m_layer->rect());
    m_brand->setSide(std::min(int(std::lround(kLayerShare * width())), kMaxBrandSide));
}

void AppLaunch::brandCompleted()
{
    if (m_stage != Stage::Showing)
        return;
    if (ui::reducedMotion()) {
        dismiss();
        return;
    }
    setStage(Stage::Fading);
    m_opacity = new QGraphicsOpacityEffect(m_layer);
    m_opacity->setOpacity(1.0);
    m_layer->setGraphicsEffect(m_opacity);
    m_fade = new QPropertyAnimation(m_opacity, "opacity", m_layer);
    m_fade->setDuration(int(kFadeDuration.count()));
    m_fade->setEndValue(0.0);
    connect(m_fade, &QPropertyAnimation::finished, this, [this] {
        if (m_stage == Stage::Fading)
            QTimer::singleShot(0, this, &AppLaunch::dismiss);
    });
    m_fade->start();
}

void AppLaunch::dismiss()
{
    if (m_stage == Stage::Gone)
        return;
    // Deleted later: this may run inside the mark's own completion callback.
    m_layer->hide();
    m_layer->deleteLater();
    m_layer = nullptr;
    m_brand = nullptr;
    m_opacity = nullptr;
    m_fade = nullptr;
    setStage(Stage::Gone);
    complete();
}

void AppLaunch::setStage(Stage stage)
{
    m_stage = stage;
    Q_EMIT stageChanged(stage);
}

} // namespace zhixiu
