#pragma once

#include "service/http_exchange.h"

#include <QCache>
#include <QCoroTask>
#include <QDialog>
#include <QImage>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <optional>

class QLabel;
class QToolButton;

namespace zhixiu {

class ZoomView;

// Where one preview image comes from: its address, the sign-in's headers, and the one image
// format its record names ("png", "jpeg", "gif", "webp"); nothing else is decoded.
struct PreviewSource
{
    QUrl url;
    HeaderMap headers;
    QByteArray format;

    // The format of an image media type this client previews; empty for any other.
    static QByteArray formatOf(const QString &mime);
};

// Image previews of one screen, fetched with the sign-in's headers and kept decoded for a while,
// so that a card rebuilt for a read receipt or opened in the viewer shows its image at once.
class PreviewImages : public QObject
{
    Q_OBJECT

public:
    // The loader of `screen`, made on first use and gone with the screen.
    static PreviewImages *of(QWidget *screen);

    explicit PreviewImages(QObject *parent = nullptr);

    // Calls `done` with the image (at once when it is kept, else once fetched), or with null
    // when it cannot be fetched or decoded; never once `receiver` is gone.
    void deliver(PreviewSource source, QObject *receiver, std::function<void(const QImage *)> done);
    // The decoded image; throws when it cannot be fetched or decoded. The answer is bounded and
    // decoded on a worker thread, only in the source's format.
    QCoro::Task<QImage> load(PreviewSource source);

private:
    QCoro::Task<void> fetchFor(PreviewSource source, QPointer<QObject> receiver,
                               std::function<void(const QImage *)> done);

    QNetworkAccessManager m_http;
    // Cost in KiB.
    QCache<QUrl, QImage> m_images;
};

// A dialog with one preview image that can be dragged and zoomed with the wheel. Widgets:
// "image-viewer", "image-viewer-view", "image-viewer-error", "image-viewer-close".
class ImageViewer : public QDialog
{
    Q_OBJECT

public:
    ImageViewer(PreviewSource source, PreviewImages *images, QWidget *parent = nullptr);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void showImage(const QImage &image);
    void fail();

    ZoomView *m_view;
    QLabel *m_error;
    QToolButton *m_close;
};

} // namespace zhixiu
