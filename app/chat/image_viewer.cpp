#include "chat/image_viewer.h"

#include "platform/awaiting.h"
#include "service/detached_task.h"
#include "service/errors.h"
#include "ui/buttons.h"
#include "ui/log.h"
#include "ui/theme.h"

#include <QBuffer>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QHash>
#include <QImageReader>
#include <QLabel>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QToolButton>
#include <QWheelEvent>

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace zhixiu {

namespace {

constexpr auto kPreviewLimit = std::chrono::seconds(20);
constexpr qint64 kPreviewBodyLimit = 20 * 1024 * 1024;
constexpr int kCacheKiB = 64 * 1024;
constexpr int kCloseInset = 4;

} // namespace

// Drag to pan, wheel to zoom around the pointer; fits the image into the view until the user
// zooms.
class ZoomView : public QGraphicsView
{
public:
    explicit ZoomView(QWidget *parent)
        : QGraphicsView(parent)
    {
        setScene(new QGraphicsScene(this));
        setDragMode(QGraphicsView::ScrollHandDrag);
        setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
        setRenderHint(QPainter::SmoothPixmapTransform);
        setFrameShape(QFrame::NoFrame);
        setAlignment(Qt::AlignCenter);
    }

    void setImage(const QImage &image)
    {
        scene()->clear();
        scene()->addPixmap(QPixmap::fromImage(image));
        setSceneRect(QRectF(QPointF(0, 0), QSizeF(image.size())));
        m_zoomed = false;
        fit();
    }

protected:
    void wheelEvent(QWheelEvent *event) override
    {
        const double factor = std::pow(1.0015, event->angleDelta().y());
        const double scale = transform().m11() * factor;
        if (scale < 0.05 || scale > 20)
            return;
        m_zoomed = true;
        QGraphicsView::scale(factor, factor);
    }

    void resizeEvent(QResizeEvent *event) override
    {
        QGraphicsView::resizeEvent(event);
        if (!m_zoomed)
            fit();
    }

private:
    void fit()
    {
        const QRectF image = sceneRect();
        if (image.isEmpty())
            return;
        const QSizeF room = viewport()->size();
        const double scale
            = std::min({1.0, room.width() / image.width(), room.height() / image.height()});
        setTransform(QTransform::fromScale(scale, scale));
        centerOn(image.center());
    }

    bool m_zoomed = false;
};

PreviewImages *PreviewImages::of(QWidget *screen)
{
    static const QString name = QStringLiteral("preview-images");
    auto *images = screen->findChild<PreviewImages *>(name, Qt::FindDirectChildrenOnly);
    if (!images) {
        images = new PreviewImages(screen);
        images->setObjectName(name);
    }
    return images;
}

PreviewImages::PreviewImages(QObject *parent)
    : QObject(parent)
    , m_images(kCacheKiB)
{ }

QByteArray PreviewSource::formatOf(const QString &mime)
{
    static const QHash<QString, QByteArray> formats {
        {QStringLiteral("image/png"), QByteArrayLiteral("png")},
        {QStringLiteral("image/jpeg"), QByteArrayLiteral("jpeg")},
        {QStringLiteral("image/gif"), QByteArrayLiteral("gif")},
        {QStringLiteral("image/webp"), QByteArrayLiteral("webp")},
    };
    return formats.value(mime);
}

void PreviewImages::deliver(PreviewSource source, QObject *receiver,
                            std::function<void(const QImage *)> done)
{
    if (const QImage *image = m_images.object(source.url)) {
        const QImage kept = *image;
        done(&kept);
        return;
    }
    runDetached(fetchFor(std::move(source), receiver, std::move(done)));
}

QCoro::Task<void> PreviewImages::fetchFor(PreviewSource source, QPointer<QObject> receiver,
                                          std::function<void(const QImage *)> done)
{
    std::optional<QImage> image;
    try {
        image = co_await load(std::move(source));
    } catch (...) {
        // Handed on as no image.
        qCDebug(lcUi) << "preview failed:" << currentErrorKind();
    }
    if (receiver)
        done(image ? &*image : nullptr);
}

QCoro::Task<QImage> PreviewImages::load(PreviewSource source)
{
    if (source.format.isEmpty())
        throw std::runtime_error("the record names no previewable image format");
    QNetworkRequest request(source.url);
    applyHeaders(request, source.headers);
    QPointer<PreviewImages> self(this);
    const HttpResponse response = co_await exchange(&m_http, std::move(request), "GET", {},
                                                    kPreviewLimit, kPreviewBodyLimit);
    if (response.status != 200)
        throw std::runtime_error("preview answered with status " + std::to_string(response.status));
    // Named, not temporaries of the co_await: g++ 12 destroys such temporaries twice.
    std::function<QImage()> decode = [bytes = response.body, format = source.format] {
        QBuffer buffer;
        buffer.setData(bytes);
        QImageReader reader(&buffer, format);
        // Only the decoder of the named format reads these bytes, whatever they claim to be.
        reader.setAutoDetectImageFormat(false);
        return reader.read();
    };
    QCoro::Task<QImage> decoding = platform::onWorkerThread<QImage>(std::move(decode));
    QImage image = co_await std::move(decoding);
    if (image.isNull())
        throw std::runtime_error("preview is not a readable image");
    if (self)
        self->m_images.insert(source.url, new QImage(image),
                              int(std::max<qint64>(1, image.sizeInBytes() / 1024)));
    co_return image;
}

ImageViewer::ImageViewer(PreviewSource source, PreviewImages *images, QWidget *parent)
    : QDialog(parent)
    , m_view(new ZoomView(this))
    , m_error(new QLabel(QStringLiteral("图片加载失败"), this))
    , m_close(ui::makeIconButton(ui::Icon::Close, QStringLiteral("关闭"), this))
{
    setObjectName(QStringLiteral("image-viewer"));
    setWindowTitle(QStringLiteral("图片"));
    m_view->setObjectName(QStringLiteral("image-viewer-view"));
    m_error->setObjectName(QStringLiteral("image-viewer-error"));
    m_error->setAlignment(Qt::AlignCenter);
    m_error->hide();
    m_close->setObjectName(QStringLiteral("image-viewer-close"));
    connect(m_close, &QToolButton::clicked, this, &QDialog::reject);

    auto *stack = new QStackedLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->addWidget(m_view);
    stack->addWidget(m_error);
    m_close->raise();

    const QSize room = parent ? parent->window()->size() : QSize(1000, 750);
    resize(std::max(320, room.width() * 4 / 5), std::max(240, room.height() * 4 / 5));

    images->deliver(std::move(source), this, [this](const QImage *image) {
        if (image)
            showImage(*image);
        else
            fail();
    });
}

void ImageViewer::showImage(const QImage &image)
{
    m_view->setImage(image);
    static_cast<QStackedLayout *>(layout())->setCurrentWidget(m_view);
    m_close->raise();
}

void ImageViewer::fail()
{
    static_cast<QStackedLayout *>(layout())->setCurrentWidget(m_error);
    m_close->raise();
}

void ImageViewer::resizeEvent(QResizeEvent *event)
{
    QDialog::resizeEvent(event);
    m_close->adjustSize();
    m_close->move(width() - m_close->width() - kCloseInset, kCloseInset);
}

} // namespace zhixiu
