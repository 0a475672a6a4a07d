#pragma once

#include "service/http_exchange.h"
#include "ui/card.h"
#include "ui/icons.h"

#include <QPixmap>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <initializer_list>

class QLabel;

namespace zhixiu {

class PlainText;
class PreviewImages;
struct PreviewSource;

// The pieces a message card is made of.
namespace card {

using json = nlohmann::ordered_json;

// The text under `key`; empty when it is missing or not text.
QString textOf(const json &record, const char *key);
// The first of `keys` that holds a non-empty text; empty when none does.
QString firstText(const json &record, std::initializer_list<const char *> keys);
// A display record of a send that is not yet confirmed.
bool isPending(const json &record);
// A file the service can show as an image preview.
bool isImageLike(const json &record);
bool isFileLike(const json &record);
// "/api/chat/files/" + the record's "file_id" (percent-encoded) + `suffix`; throws when the
// record has no file id.
QString filePath(const json &record, const QString &suffix);

// Paints the keyboard focus ring: 2px in the primary colour just inside `rect`.
void paintFocusRing(QWidget *widget, const QRectF &rect, qreal radius);

// The rounded background of a message. It is the message's stop for the keyboard (Tab): it
// shows a focus ring then, and the card handles its keys.
class Bubble : public QWidget
{
    Q_OBJECT

public:
    Bubble(bool fromUser, QWidget *parent);

Q_SIGNALS:
    // Assistive technology pressed the message, or asked for its menu.
    void pressRequested();
    void menuRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    bool m_fromUser;
};

// Left clicks on a widget, reported through `clicked`; a double click counts as one click, so
// that it cannot start an action twice. Enter and Space on the widget, when it has the keyboard
// focus, count as a click too.
class ClickSource : public QObject
{
    Q_OBJECT

public:
    explicit ClickSource(QWidget *widget);

Q_SIGNALS:
    void clicked();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *m_widget;
    bool m_secondOfDouble = false;
};

// A preview image, at most 320 x 280, fetched with the sign-in's headers; a line of text in
// its place ("image-error") when it cannot be loaded.
class ImagePreview : public QWidget
{
    Q_OBJECT

public:
    ImagePreview(PreviewSource source, PreviewImages *images, QWidget *parent);

    bool loaded() const { return !m_pixmap.isNull(); }
    bool failed() const { return m_error != nullptr; }
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

Q_SIGNALS:
    void clicked();
    // Loading ended, either way.
    void settled();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void setImage(const QImage &image);
    void fail();

    QPixmap m_pixmap;
    QLabel *m_error = nullptr;
};

// A file or document: its icon, its name in at most two lines and a small line below.
class FileTile : public QWidget
{
    Q_OBJECT

public:
    FileTile(ui::Icon glyph, const QString &name, const QString &detail, QWidget *parent);

    ui::Icon glyph() const { return m_glyph; }
    QSize sizeHint() const override;
    void applyColors();

Q_SIGNALS:
    void clicked();

private:
    ui::Icon m_glyph;
    QLabel *m_icon;
    PlainText *m_name;
    QLabel *m_detail;
};

// The quoted message above a reply, with the way back to it; a keyboard stop of its own.
class QuotePreview : public ui::FilledCard
{
    Q_OBJECT

public:
    QuotePreview(const QString &preview, QWidget *parent);

    void applyColors();

Q_SIGNALS:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    PlainText *m_text;
    QLabel *m_icon;
};

} // namespace card
} // namespace zhixiu
