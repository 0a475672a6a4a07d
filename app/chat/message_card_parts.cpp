/*
 * Supplies the widgets a message card is put together from, and the helpers that read its JSON
 * record. The text helpers answer a missing or wrongly typed field with an empty string, so
 * callers need only test for emptiness. The widgets draw with the current theme's colours and
 * leave actions to their owner: a ClickSource turns mouse and key events into clicked(), and the
 * bubble's accessibility interface raises its press and menu signals. An ImagePreview starts as a
 * placeholder, then takes the size of the picture or of an error text when delivery calls back.
 */
#include "chat/message_card_parts.h"

#include "chat/image_viewer.h"
#include "text/plain_text.h"
#include "ui/theme.h"

#include <QAccessibleWidget>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <stdexcept>

namespace zhixiu::card {

namespace {

constexpr qreal kBubbleRadius = 16;
constexpr qreal kImageRadius = 12;
constexpr QSize kImageBox(320, 280);
constexpr QSize kImageLoading(240, 160);
constexpr int kTileWidth = 280;
constexpr int kFileIconSize = 36;
constexpr int kQuoteIconSize = 16;

// Asks for the icon at the widget's pixel ratio, so that it is sharp on dense screens: size 36 at
// ratio 2 can use 72 pixels a side and still takes up 36.
QPixmap glyphPixmap(ui::Icon glyph, const QColor &color, int size, const QWidget *widget)
{
    return ui::icon(glyph, color).pixmap(QSize(size, size), widget->devicePixelRatioF());
}

void setTextColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

// A message for assistive technology: a list item that can be pressed (its main action) and
// that has a menu.
class BubbleAccessible : public QAccessibleWidget
{
public:
    explicit BubbleAccessible(Bubble *bubble)
        : QAccessibleWidget(bubble, QAccessible::ListItem)
    { }

    // Each name added here needs its branch in doAction(), or the request falls through to the
    // base class.
    QStringList actionNames() const override
    {
        return QAccessibleWidget::actionNames() << pressAction() << showMenuAction();
    }

    // Only emits the bubble's signals. The card connects them to activate() and openMenu(), so
    // assistive technology takes the same path as the keyboard.
    void doAction(const QString &name) override
    {
        auto *bubble = static_cast<Bubble *>(widget());
        if (name == pressAction())
            Q_EMIT bubble->pressRequested();
        else if (name == showMenuAction())
            Q_EMIT bubble->menuRequested();
        else
            QAccessibleWidget::doAction(name);
    }
};

QAccessibleInterface *bubbleFactory(const QString &className, QObject *object)
{
    // Compared with the name in Qt's meta-object, namespaces included; renaming the class without
    // this string would lose the press and menu actions. Null leaves the object to other
    // factories.
    if (className == QLatin1String("zhixiu::card::Bubble"))
        return new BubbleAccessible(static_cast<Bubble *>(object));
    return nullptr;
}

} // namespace

// The widget is parent as well as target, so the filter is deleted with it and callers need not
// keep the pointer.
ClickSource::ClickSource(QWidget *widget)
    : QObject(widget)
    , m_widget(widget)
{
    widget->installEventFilter(this);
}

bool ClickSource::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_widget)
        return false;
    const auto type = event->type();
    if (type == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        const bool press = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter
            || key->key() == Qt::Key_Space;
        // Keys with a modifier, and repeats of a held key, are left for others to handle.
        if (!press || (key->modifiers() & ~Qt::KeypadModifier) || key->isAutoRepeat())
            return false;
        Q_EMIT clicked();
        return true;
    }
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease
        && type != QEvent::MouseButtonDblClick)
        return false;
    const auto *mouse = static_cast<QMouseEvent *>(event);
    if (mouse->button() != Qt::LeftButton)
        return false;
    // A double click arrives as press, release, double click, release. The first release has
    // already emitted clicked(), so the flag silences the second one and the action runs once.
    if (type == QEvent::MouseButtonDblClick) {
        m_secondOfDouble = true;
    } else if (type == QEvent::MouseButtonRelease) {
        // Letting go outside the widget emits nothing, so a press can be taken back by dragging
        // away.
        const bool inside = m_widget->rect().contains(mouse->position().toPoint());
        if (inside && !std::exchange(m_secondOfDouble, false))
            Q_EMIT clicked();
    }
    return true;
}

// A null, a number or an absent key all give an empty string, and so does a record that is not an
// object, because find() then returns end().
QString textOf(const json &record, const char *key)
{
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string())
        return {};
    return QString::fromStdString(found->get<std::string>());
}

// Keys are tried in the order given, and an empty text counts as missing: for "title" then
// "filename", a blank title yields the filename.
QString firstText(const json &record, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        QString text = textOf(record, key);
        if (!text.isEmpty())
            return text;
    }
    return {};
}

// The key's presence alone decides; its value is not looked at.
bool isPending(const json &record)
{
    return record.contains("_pending_id");
}

// Just these four formats are shown as pictures. A file of another image type fails this test but
// passes isFileLike(), so it gets a tile.
bool isImageLike(const json &record)
{
    static const QStringList previewable {QStringLiteral("image/png"), QStringLiteral("image/jpeg"),
                                          QStringLiteral("image/gif"),
                                          QStringLiteral("image/webp")};
    return textOf(record, "kind") == QLatin1String("file")
        && previewable.contains(textOf(record, "mime"));
}

// Also true for pictures, so callers that treat those differently must ask isImageLike() first.
bool isFileLike(const json &record)
{
    const QString kind = textOf(record, "kind");
    return kind == QLatin1String("file") || kind == QLatin1String("document");
}

QString filePath(const json &record, const QString &suffix)
{
    const QString id = textOf(record, "file_id");
    // Callers that may hold a record without a file id must check before calling, as the card's
    // preview() does.
    if (id.isEmpty())
        throw std::runtime_error("the message names no file");
    // Encoding keeps the id within one path segment: "a/b" becomes "a%2Fb". The suffix is added as
    // it is and brings its own slash.
    return QStringLiteral("/api/chat/files/") + QString::fromLatin1(QUrl::toPercentEncoding(id))
        + suffix;
}

void paintFocusRing(QWidget *widget, const QRectF &rect, qreal radius)
{
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(ui::currentTheme().colors.primary, 2.0));
    painter.setBrush(Qt::NoBrush);
    // A pen 2 px wide is centred on its line, so the ring is moved in by 1 px to stay within the
    // rectangle. The radius shrinks by the same amount, 16 to 15, to keep the corners parallel.
    painter.drawRoundedRect(rect.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
}

Bubble::Bubble(bool fromUser, QWidget *parent)
    : QWidget(parent)
    , m_fromUser(fromUser)
{
    // A static initialiser runs once, so the factory is installed with the first bubble and not
    // again for later ones.
    static const bool accessible = [] {
        QAccessible::installFactory(bubbleFactory);
        return true;
    }();
    Q_UNUSED(accessible);
    // Tab only: a click on a message keeps the focus where the user was typing.
    setFocusPolicy(Qt::TabFocus);
}

void Bubble::paintEvent(QPaintEvent *)
{
    const ui::ColorScheme &colors = ui::currentTheme().colors;
    {
        // The inner scope ends this painter before paintFocusRing() opens its own, as a widget may
        // have only one active painter at a time.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_fromUser ? colors.secondaryContainer : colors.surfaceContainerLow);
        painter.drawRoundedRect(QRectF(rect()), kBubbleRadius, kBubbleRadius);
    }
    if (hasFocus())
        paintFocusRing(this, QRectF(rect()), kBubbleRadius);
}

void Bubble::focusInEvent(QFocusEvent *event)
{
    // The ring depends on hasFocus(), so gaining or losing focus needs a repaint.
    update();
    QWidget::focusInEvent(event);
}

void Bubble::focusOutEvent(QFocusEvent *event)
{
    update();
    QWidget::focusOutEvent(event);
}

ImagePreview::ImagePreview(PreviewSource source, PreviewImages *images, QWidget *parent)
    : QWidget(parent)
{
    setAccessibleName(QStringLiteral("图片消息"));
    setCursor(Qt::PointingHandCursor);
    connect(new ClickSource(this), &ClickSource::clicked, this, &ImagePreview::clicked);
    // Narrower than the picture only in a very narrow window, and then as tall as its share.
    QSizePolicy policy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // A null image means the picture could not be had. settled() follows in both cases, after the
    // new size has been announced.
    images->deliver(std::move(source), this, [this](const QImage *image) {
        if (image)
            setImage(*image);
        else
            fail();
        Q_EMIT settled();
    });
}

void ImagePreview::setImage(const QImage &image)
{
    // Shrinks to fit the box but does not enlarge: 1600 by 1200 is shown as 320 by 240, while 100
    // by 50 stays as it is.
    const QSize shown = image.width() > kImageBox.width() || image.height() > kImageBox.height()
        ? image.size().scaled(kImageBox, Qt::KeepAspectRatio)
        : image.size();
    const qreal ratio = devicePixelRatioF();
    // Keeps as many pixels as the screen can show, up to those the image has. At ratio 2, the 320
    // by 240 picture keeps 640 by 480, but an image of 100 by 50 stays at 100 by 50.
    const QSize pixels = (QSizeF(shown) * ratio).toSize().boundedTo(image.size());
    m_pixmap = QPixmap::fromImage(pixels == image.size() ? image
                                                         : image.scaled(pixels, Qt::KeepAspectRatio,
                                                                        Qt::SmoothTransformation));
    // The ratio comes from the pixels really kept, 640 / 320 = 2 or 100 / 100 = 1, so the layout
    // size equals `shown` either way. The lower bound of 1 avoids dividing by zero.
    m_pixmap.setDevicePixelRatio(qreal(m_pixmap.width()) / std::max(1, shown.width()));
    updateGeometry();
    update();
}

void ImagePreview::fail()
{
    m_error = new QLabel(QStringLiteral("图片加载失败，可右键下载"), this);
    m_error->setObjectName(QStringLiteral("image-error"));
    m_error->setWordWrap(true);
    // The layout is added only on failure; from then on sizeHint() gets its answer from it through
    // QWidget.
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->addWidget(m_error);
    updateGeometry();
    update();
}

bool ImagePreview::hasHeightForWidth() const
{
    return loaded();
}

int ImagePreview::heightForWidth(int width) const
{
    const QSize natural = sizeHint();
    if (!loaded() || natural.width() <= 0)
        return natural.height();
    // Multiplies before dividing, as whole numbers would lose the fraction: a picture of 320 by
    // 240 given 200 px is 240 * 200 / 320 = 150 high. More width than the picture has adds no
    // height.
    return natural.height() * std::min(width, natural.width()) / natural.width();
}

QSize ImagePreview::sizeHint() const
{
    if (loaded())
        return m_pixmap.deviceIndependentSize().toSize();
    if (failed())
        return QWidget::sizeHint();
    return kImageLoading;
}

void ImagePreview::paintEvent(QPaintEvent *)
{
    // The error label is a child widget and paints itself.
    if (failed())
        return;
    // The picture keeps its proportions even when the window leaves it less room.
    const QSize shown = loaded()
        ? m_pixmap.deviceIndependentSize().toSize().scaled(size(), Qt::KeepAspectRatio)
        : size();
    QPainterPath shape;
    shape.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(shown)), kImageRadius, kImageRadius);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!loaded()) {
        painter.fillPath(shape, ui::currentTheme().colors.surfaceContainerHighest);
        return;
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Clipping rounds the picture's own corners; the placeholder above is filled with the same
    // shape.
    painter.setClipPath(shape);
    painter.drawPixmap(QRect(QPoint(0, 0), shown), m_pixmap);
}

FileTile::FileTile(ui::Icon glyph, const QString &name, const QString &detail, QWidget *parent)
    : QWidget(parent)
    , m_glyph(glyph)
    , m_icon(new QLabel(this))
    , m_name(new PlainText(name, this))
    , m_detail(new QLabel(detail, this))
{
    setCursor(Qt::PointingHandCursor);
    connect(new ClickSource(this), &ClickSource::clicked, this, &FileTile::clicked);
    setMaximumWidth(kTileWidth);
    const ui::Theme &theme = ui::currentTheme();
    m_icon->setFixedSize(kFileIconSize, kFileIconSize);
    m_icon->setProperty("glyph", int(glyph));
    m_name->setMaxLines(2);
    m_detail->setTextFormat(Qt::PlainText);
    m_name->setFont(theme.font(ui::TextRole::BodyMedium));
    m_detail->setFont(theme.font(ui::TextRole::BodySmall));
    m_detail->setTextFormat(Qt::PlainText);

    auto *lines = new QVBoxLayout;
    lines->setSpacing(2);
    lines->addWidget(m_name);
    lines->addWidget(m_detail);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    row->addLayout(lines, 1);
    applyColors();
}

// Always asks for the full tile width; the height follows from the layout, since a long name may
// take two lines.
QSize FileTile::sizeHint() const
{
    return QSize(kTileWidth, heightForWidth(kTileWidth));
}

void FileTile::applyColors()
{
    const ui::ColorScheme &colors = ui::currentTheme().colors;
    // The colour is part of the pixmap, so a theme change needs a new one; a palette alone would
    // not recolour it.
    m_icon->setPixmap(glyphPixmap(m_glyph, colors.primary, kFileIconSize, this));
    setTextColor(m_detail, colors.onSurfaceVariant);
}

QuotePreview::QuotePreview(const QString &preview, QWidget *parent)
    : ui::FilledCard(8, parent)
    , m_text(new PlainText(preview, this))
    , m_icon(new QLabel(this))
{
    setCursor(Qt::PointingHandCursor);
    // Gives the quote a tab stop of its own inside the bubble, where Enter or Space reaches the
    // ClickSource.
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(QStringLiteral("定位原消息"));
    setAccessibleDescription(preview);
    connect(new ClickSource(this), &ClickSource::clicked, this, &QuotePreview::clicked);
    m_text->setMaxLines(2);
    m_text->setFont(ui::currentTheme().font(ui::TextRole::BodySmall));
    m_icon->setFixedSize(kQuoteIconSize, kQuoteIconSize);
    m_icon->setAccessibleName(QStringLiteral("定位原消息"));
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(m_text, 1);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    contentLayout()->addLayout(row);
    applyColors();
}

void QuotePreview::paintEvent(QPaintEvent *event)
{
    // The card's background is painted first, so that the ring lies on top of it.
    ui::FilledCard::paintEvent(event);
    if (hasFocus())
        paintFocusRing(this, QRectF(rect()), kCornerRadius);
}

void QuotePreview::focusInEvent(QFocusEvent *event)
{
    update();
    ui::FilledCard::focusInEvent(event);
}

void QuotePreview::focusOutEvent(QFocusEvent *event)
{
    update();
    ui::FilledCard::focusOutEvent(event);
}

// Runs at the end of the constructor and again from the card's applyColors(), so it must be able
// to repeat.
void QuotePreview::applyColors()
{
    const QColor secondary = ui::currentTheme().colors.onSurfaceVariant;
    setTextColor(m_text, secondary);
    m_icon->setPixmap(glyphPixmap(ui::Icon::VerticalAlignTop, secondary, kQuoteIconSize, this));
}

} // namespace zhixiu::card
