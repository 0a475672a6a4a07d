/*
 * Turns a glyph name and a colour into a QIcon that is drawn from vector calls whenever a size is
 * asked for, with no stored bitmaps. icon() wraps the pair in an engine; its render() sets up a
 * transparent image scaled to a 24-unit grid and calls drawGlyph(), which draws the glyph itself
 * or passes it on to one of the grouped helpers. The painter is the shared state: drawGlyph()
 * gives it a pen and an empty brush, and the helpers build on those. All coordinates below are
 * grid units with y growing downwards.
 */
#include "ui/icons.h"

#include "ui/file_glyphs.h"

#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace zhixiu::ui {
namespace {

// Line width in grid units, so it scales with the icon: 2 pixels at size 24, 4 pixels at size 48.
constexpr double kStroke = 2.0;

// An almond mirrored about y = 12, with the iris as a second subpath. Having both in one path lets
// the caller stroke the eye in a single call.
QPainterPath eyeOutline()
{
    QPainterPath path;
    path.moveTo(1.5, 12.0);
    path.cubicTo(4.0, 7.0, 8.0, 5.0, 12.0, 5.0);
    path.cubicTo(16.0, 5.0, 20.0, 7.0, 22.5, 12.0);
    path.cubicTo(20.0, 17.0, 16.0, 19.0, 12.0, 19.0);
    path.cubicTo(8.0, 19.0, 4.0, 17.0, 1.5, 12.0);
    path.closeSubpath();
    path.addEllipse(QPointF(12.0, 12.0), 3.5, 3.5);
    return path;
}

// Head and shoulders of a person, `shift` px to the left.
void drawPerson(QPainter &painter, double shift)
{
    // The shift moves the whole figure: at 3 the head is centred on x = 9 and the shoulders run
    // from 1 to 17, which makes room on the right for a second sign.
    painter.drawEllipse(QPointF(12.0 - shift, 8.0), 4.0, 4.0);
    QPainterPath shoulders;
    shoulders.moveTo(4.0 - shift, 20.0);
    shoulders.lineTo(4.0 - shift, 18.5);
    shoulders.cubicTo(4.0 - shift, 15.0, 8.0 - shift, 14.0, 12.0 - shift, 14.0);
    shoulders.cubicTo(16.0 - shift, 14.0, 20.0 - shift, 15.0, 20.0 - shift, 18.5);
    shoulders.lineTo(20.0 - shift, 20.0);
    shoulders.closeSubpath();
    painter.drawPath(shoulders);
}

// Draws the glyphs that drawGlyph() groups under settings. The pen comes by value, so the round
// joins and caps set here do not change the caller's pen, though they stay set in the painter. The
// brush is left as drawGlyph() set it, empty, so closed shapes come out as outlines. A glyph
// without a case here draws nothing.
void drawSettingsGlyph(QPainter &painter, Icon glyph, QPen pen)
{
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    switch (glyph) {
    case Icon::ManageAccounts:
        drawPerson(painter, 3.0);
        painter.drawEllipse(QPointF(18.5, 17.5), 2.5, 2.5);
        break;
    case Icon::Person:
        drawPerson(painter, 0.0);
        break;
    case Icon::ChatBubble: {
        QPainterPath bubble;
        bubble.moveTo(4.0, 20.0);
        bubble.lineTo(4.0, 5.0);
        bubble.lineTo(20.0, 5.0);
        bubble.lineTo(20.0, 16.0);
        bubble.lineTo(8.0, 16.0);
        bubble.closeSubpath();
        painter.drawPath(bubble);
        break;
    }
    case Icon::Lock:
        painter.drawRoundedRect(QRectF(5.0, 10.0, 14.0, 11.0), 1.5, 1.5);
        // drawArc() counts in sixteenths of a degree, anticlockwise from three o'clock, so this is
        // the upper half of the ellipse. It ends at (16, 8) and (8, 8), and the two lines below
        // carry it down to the body at y = 10.
        painter.drawArc(QRectF(8.0, 3.0, 8.0, 10.0), 0, 180 * 16);
        painter.drawLine(QPointF(8.0, 8.0), QPointF(8.0, 10.0));
        painter.drawLine(QPointF(16.0, 8.0), QPointF(16.0, 10.0));
        // A point drawn with a round cap becomes a dot as wide as the pen, 2 units.
        painter.drawPoint(QPointF(12.0, 15.5));
        break;
    case Icon::Palette: {
        QPainterPath palette;
        palette.moveTo(12.0, 21.0);
        palette.cubicTo(7.0, 21.0, 3.0, 17.0, 3.0, 12.0);
        palette.cubicTo(3.0, 7.0, 7.0, 3.0, 12.0, 3.0);
        palette.cubicTo(17.0, 3.0, 21.0, 6.5, 21.0, 11.0);
        palette.cubicTo(21.0, 14.0, 18.5, 15.5, 16.0, 15.5);
        palette.lineTo(14.5, 15.5);
        palette.cubicTo(13.0, 15.5, 12.5, 17.5, 13.5, 18.5);
        // Ends on the starting point (12, 21), so the outline is closed without closeSubpath().
        palette.cubicTo(14.5, 19.5, 13.5, 21.0, 12.0, 21.0);
        painter.drawPath(palette);
        painter.drawPoint(QPointF(7.5, 11.5));
        painter.drawPoint(QPointF(10.0, 7.5));
        painter.drawPoint(QPointF(14.5, 7.5));
        painter.drawPoint(QPointF(17.0, 11.0));
        break;
    }
    case Icon::School:
        painter.drawPolygon(QPolygonF {QPointF(1.5, 9.0), QPointF(12.0, 3.5), QPointF(22.5, 9.0),
                                       QPointF(12.0, 14.5)});
        // An open polyline, unlike the polygon above, which closes itself. Its ends at y = 11.5
        // lie just under the lower edges of the cap, which pass x = 5.5 and x = 18.5 at about y =
        // 11.1, so the strokes join.
        painter.drawPolyline(QPolygonF {QPointF(5.5, 11.5), QPointF(5.5, 17.0), QPointF(12.0, 20.5),
                                        QPointF(18.5, 17.0), QPointF(18.5, 11.5)});
        break;
    case Icon::Info:
        painter.drawEllipse(QPointF(12.0, 12.0), 9.5, 9.5);
        painter.drawLine(QPointF(12.0, 11.0), QPointF(12.0, 17.0));
        painter.drawPoint(QPointF(12.0, 7.5));
        break;
    case Icon::Save:
        painter.drawPolygon(QPolygonF {QPointF(4.0, 4.0), QPointF(17.0, 4.0), QPointF(20.0, 7.0),
                                       QPointF(20.0, 20.0), QPointF(4.0, 20.0)});
        painter.drawRect(QRectF(8.0, 4.0, 7.0, 4.5));
        painter.drawEllipse(QPointF(12.0, 14.5), 2.5, 2.5);
        break;
    default:
        break;
    }
}

// Works as drawSettingsGlyph() does, with its own copy of the pen, round joins and caps, and
// nothing drawn for a glyph it does not list. A new glyph therefore needs a case both here and in
// the group in drawGlyph() that leads here.
void drawToolGlyph(QPainter &painter, Icon glyph, QPen pen)
{
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    switch (glyph) {
    case Icon::Tune:
        // Three sliders with their knobs at different places.
        for (const auto &[y, knob] : {std::pair {6.0, 15.0}, {12.0, 8.0}, {18.0, 13.0}}) {
            // The track stops 2 units either side of the knob and an upright bar closes each end.
            // For the first slider, with its knob at 15, the track runs from 3 to 13 and from 17
            // to 21, with bars at 13 and 17.
            painter.drawLine(QPointF(3.0, y), QPointF(knob - 2.0, y));
            painter.drawLine(QPointF(knob + 2.0, y), QPointF(21.0, y));
            painter.drawLine(QPointF(knob - 2.0, y - 2.5), QPointF(knob - 2.0, y + 2.5));
            painter.drawLine(QPointF(knob + 2.0, y - 2.5), QPointF(knob + 2.0, y + 2.5));
        }
        break;
    case Icon::Search:
        painter.drawEllipse(QPointF(10.0, 10.0), 6.0, 6.0);
        // The ring crosses the diagonal at 10 + 6 * cos 45°, about 14.2, so a handle starting at
        // 14.5 begins within the ring's stroke and leaves no gap.
        painter.drawLine(QPointF(14.5, 14.5), QPointF(20.5, 20.5));
        break;
    case Icon::PersonAdd:
        drawPerson(painter, 3.0);
        painter.drawLine(QPointF(19.5, 6.0), QPointF(19.5, 12.0));
        painter.drawLine(QPointF(16.5, 9.0), QPointF(22.5, 9.0));
        break;
    case Icon::AdminPanel: {
        // A shield with a check inside.
        QPainterPath shield;
        shield.moveTo(12.0, 2.5);
        shield.lineTo(20.0, 5.5);
        shield.lineTo(20.0, 11.0);
        shield.cubicTo(20.0, 16.0, 16.5, 19.5, 12.0, 21.5);
        shield.cubicTo(7.5, 19.5, 4.0, 16.0, 4.0, 11.0);
        shield.lineTo(4.0, 5.5);
        shield.closeSubpath();
        painter.drawPath(shield);
        painter.drawPolyline(
            QPolygonF {QPointF(8.5, 12.0), QPointF(11.0, 14.5), QPointF(15.5, 9.5)});
        break;
    }
    case Icon::ChevronRight:
        // Filled, as a thin diagonal stroke would fade away at small sizes.
        painter.setPen(Qt::NoPen);
        // The colour is taken from the argument, as the painter's own pen has just been switched
        // off.
        painter.setBrush(pen.color());
        painter.drawPolygon(QPolygonF {QPointF(8.0, 6.5), QPointF(10.5, 4.0), QPointF(18.5, 12.0),
                                       QPointF(10.5, 20.0), QPointF(8.0, 17.5),
                                       QPointF(13.5, 12.0)});
        break;
    case Icon::Download:
        painter.drawLine(QPointF(12.0, 4.0), QPointF(12.0, 15.0));
        painter.drawPolyline(
            QPolygonF {QPointF(7.0, 10.0), QPointF(12.0, 15.0), QPointF(17.0, 10.0)});
        painter.drawLine(QPointF(5.0, 20.0), QPointF(19.0, 20.0));
        break;
    case Icon::Edit:
        painter.drawPolygon(QPolygonF {QPointF(4.0, 20.0), QPointF(4.5, 16.0), QPointF(15.5, 5.0),
                                       QPointF(19.0, 8.5), QPointF(8.0, 19.5)});
        // Marks off the end of the pencil. Both points lie on its long edges, where x + y is 20.5
        // and 27.5, so the line must move with the polygon.
        painter.drawLine(QPointF(13.0, 7.5), QPointF(16.5, 11.0));
        break;
    case Icon::Mail:
        painter.drawRoundedRect(QRectF(3.0, 5.0, 18.0, 14.0), 1.5, 1.5);
        painter.drawPolyline(
            QPolygonF {QPointF(3.5, 6.0), QPointF(12.0, 12.5), QPointF(20.5, 6.0)});
        break;
    case Icon::Inventory:
        painter.drawRect(QRectF(3.0, 4.0, 18.0, 5.0));
        painter.drawRect(QRectF(4.5, 9.0, 15.0, 11.0));
        painter.drawLine(QPointF(9.5, 13.0), QPointF(14.5, 13.0));
        break;
    case Icon::Check:
        painter.drawPolyline(
            QPolygonF {QPointF(5.0, 12.5), QPointF(10.0, 17.5), QPointF(19.5, 7.0)});
        break;
    case Icon::Login:
        // An arrow into a door.
        painter.drawPolyline(QPolygonF {QPointF(13.0, 4.0), QPointF(19.5, 4.0), QPointF(19.5, 20.0),
                                        QPointF(13.0, 20.0)});
        painter.drawLine(QPointF(3.5, 12.0), QPointF(14.5, 12.0));
        painter.drawPolyline(
            QPolygonF {QPointF(10.5, 8.0), QPointF(14.5, 12.0), QPointF(10.5, 16.0)});
        break;
    case Icon::Sync: {
        // Two half circles chasing each other, as one path so that the strokes never overlap.
        const QRectF circle(4.5, 4.5, 15.0, 15.0);
        QPainterPath path;
        // arcMoveTo() starts a new subpath at the arc's first point; without it arcTo() would draw
        // a line there from the current position. The arc goes anticlockwise from 20° to 180° and
        // ends at (4.5, 12), which is also the tip of the arrowhead below. The second arc is the
        // same turned by 180°, ending at (19.5, 12), so a gap of 20° is left in front of each tip.
        path.arcMoveTo(circle, 20.0);
        path.arcTo(circle, 20.0, 160.0);
        path.moveTo(2.0, 9.5);
        path.lineTo(4.5, 12.0);
        path.lineTo(7.0, 9.5);
        path.arcMoveTo(circle, 200.0);
        path.arcTo(circle, 200.0, 160.0);
        path.moveTo(17.0, 14.5);
        path.lineTo(19.5, 12.0);
        path.lineTo(22.0, 14.5);
        painter.drawPath(path);
        break;
    }
    case Icon::Event:
        painter.drawRoundedRect(QRectF(4.0, 5.5, 16.0, 14.5), 1.5, 1.5);
        painter.drawLine(QPointF(4.0, 10.0), QPointF(20.0, 10.0));
        painter.drawLine(QPointF(8.5, 3.0), QPointF(8.5, 7.0));
        painter.drawLine(QPointF(15.5, 3.0), QPointF(15.5, 7.0));
        // A filled block without an outline. fillRect() ignores the pen and brush, so the colour
        // has to be read back from the pen.
        painter.fillRect(QRectF(13.0, 13.5, 4.0, 3.5), painter.pen().color());
        break;
    default:
        break;
    }
}

// Draws `glyph` on a 24x24 canvas.
void drawGlyph(QPainter &painter, Icon glyph, const QColor &color)
{
    // Square caps lengthen open ends by half the stroke, 1 unit, and joins are sharp unless a case
    // asks otherwise. QPainter keeps its own copy of the pen, so a case that changes `pen` must
    // set it again.
    QPen pen(color, kStroke, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    switch (glyph) {
    case Icon::Close:
        painter.drawLine(QPointF(6.0, 6.0), QPointF(18.0, 18.0));
        painter.drawLine(QPointF(18.0, 6.0), QPointF(6.0, 18.0));
        break;
    case Icon::ArrowBack:
        painter.drawLine(QPointF(5.0, 12.0), QPointF(20.0, 12.0));
        painter.drawPolyline(
            QPolygonF {QPointF(12.0, 5.0), QPointF(5.0, 12.0), QPointF(12.0, 19.0)});
        break;
    case Icon::Visibility:
    case Icon::VisibilityOff:
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        painter.drawPath(eyeOutline());
        if (glyph == Icon::VisibilityOff) {
            // The slash cuts a gap into the eye so that it reads as struck through.
            painter.setCompositionMode(QPainter::CompositionMode_Clear);
            // Clear mode erases whatever the colour, so black is arbitrary. This band is 4 wide
            // and lies about 1.4 units to the upper right of the slash drawn after it, which is 2
            // wide. The slash covers one side of the band, and a gap of about 2.4 units stays open
            // on the other.
            painter.setPen(QPen(Qt::black, kStroke * 2.0, Qt::SolidLine, Qt::FlatCap));
            painter.drawLine(QPointF(4.0, 2.5), QPointF(21.5, 20.0));
            // Has to be restored before the slash, which would otherwise erase pixels too.
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
            painter.setPen(QPen(color, kStroke, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(QPointF(3.0, 3.5), QPointF(20.5, 21.0));
        }
        break;
    case Icon::Settings: {
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        // Eight teeth around a ring.
        QPainterPath gear;
        // Each turn adds a tooth and the valley after it, 45° in all: two points at radius 9.5,
        // then two at radius 7. For i = 0 they lie at -11°, 11°, 11.5° and 33.5°, and the next
        // tooth starts at 34°. The half degree between the radii makes the flanks nearly radial.
        for (int i = 0; i < 8; ++i) {
            const double a0 = (i * 45.0 - 11.0) * M_PI / 180.0;
            const double a1 = (i * 45.0 + 11.0) * M_PI / 180.0;
            const double b0 = (i * 45.0 + 22.5 - 11.0) * M_PI / 180.0;
            const QPointF p0(12.0 + 9.5 * std::cos(a0), 12.0 + 9.5 * std::sin(a0));
            const QPointF p1(12.0 + 9.5 * std::cos(a1), 12.0 + 9.5 * std::sin(a1));
            const QPointF q0(12.0 + 7.0 * std::cos(b0), 12.0 + 7.0 * std::sin(b0));
            // The first point must be a moveTo(), as a line added to an empty path starts at (0,
            // 0).
            if (i == 0)
                gear.moveTo(p0);
            else
                gear.lineTo(p0);
            gear.lineTo(p1);
            gear.lineTo(q0);
            const double b1 = (i * 45.0 + 22.5 + 11.0) * M_PI / 180.0;
            gear.lineTo(QPointF(12.0 + 7.0 * std::cos(b1), 12.0 + 7.0 * std::sin(b1)));
        }
        // Joins the last valley point, at 348.5°, to the first tooth at -11°, which is 349°.
        gear.closeSubpath();
        painter.drawPath(gear);
        painter.drawEllipse(QPointF(12.0, 12.0), 3.0, 3.0);
        break;
    }
    case Icon::Send: {
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        painter.drawPolygon(QPolygonF {QPointF(3.0, 4.0), QPointF(21.0, 12.0), QPointF(3.0, 20.0),
                                       QPointF(5.5, 12.0)});
        painter.drawLine(QPointF(5.5, 12.0), QPointF(12.0, 12.0));
        break;
    }
    case Icon::AttachFile: {
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        QPainterPath clip;
        clip.moveTo(16.5, 6.0);
        clip.lineTo(16.5, 17.0);
        // Negative sweeps run clockwise, so this half circle goes from (16.5, 17) through the
        // bottom to (7.5, 17). Each arc in this path starts exactly where the line before it
        // ended; if a coordinate is changed on one side only, arcTo() adds a connecting line.
        clip.arcTo(QRectF(7.5, 12.5, 9.0, 9.0), 0.0, -180.0);
        clip.lineTo(7.5, 5.5);
        clip.arcTo(QRectF(7.5, 2.5, 6.0, 6.0), 180.0, -180.0);
        clip.lineTo(13.5, 16.0);
        clip.arcTo(QRectF(10.5, 14.5, 3.0, 3.0), 0.0, -180.0);
        clip.lineTo(10.5, 7.0);
        painter.drawPath(clip);
        break;
    }
    case Icon::Refresh: {
        pen.setCapStyle(Qt::FlatCap);
        painter.setPen(pen);
        // Runs anticlockwise from 60° to 350°, leaving 70° open at the right. The start, near
        // (15.5, 5.9), lies under the filled arrowhead drawn next.
        painter.drawArc(QRectF(5.0, 5.0, 14.0, 14.0), 60 * 16, 290 * 16);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPolygon(
            QPolygonF {QPointF(13.0, 2.5), QPointF(19.5, 5.5), QPointF(13.5, 10.0)});
        break;
    }
    case Icon::ArrowDownward:
        painter.drawLine(QPointF(12.0, 4.0), QPointF(12.0, 19.0));
        painter.drawPolyline(
            QPolygonF {QPointF(5.0, 12.0), QPointF(12.0, 19.0), QPointF(19.0, 12.0)});
        break;
    case Icon::VerticalAlignTop:
        painter.drawLine(QPointF(4.0, 4.0), QPointF(20.0, 4.0));
        painter.drawLine(QPointF(12.0, 8.0), QPointF(12.0, 21.0));
        painter.drawPolyline(
            QPolygonF {QPointF(7.0, 13.0), QPointF(12.0, 8.0), QPointF(17.0, 13.0)});
        break;
    // The groups below only forward to their helper. This switch has no default, so a glyph
    // missing from it leaves the image empty.
    case Icon::ManageAccounts:
    case Icon::Person:
    case Icon::ChatBubble:
    case Icon::Lock:
    case Icon::Palette:
    case Icon::School:
    case Icon::Info:
    case Icon::Save:
        drawSettingsGlyph(painter, glyph, pen);
        break;
    case Icon::Tune:
    case Icon::Search:
    case Icon::PersonAdd:
    case Icon::AdminPanel:
    case Icon::ChevronRight:
    case Icon::Download:
    case Icon::Edit:
    case Icon::Mail:
    case Icon::Inventory:
    case Icon::Check:
    case Icon::Login:
    case Icon::Sync:
    case Icon::Event:
        drawToolGlyph(painter, glyph, pen);
        break;
    case Icon::FilePdf:
    case Icon::FileDocument:
    case Icon::FileSpreadsheet:
    case Icon::FileSlides:
    case Icon::FileImage:
    case Icon::FileAudio:
    case Icon::FileVideo:
    case Icon::FileArchive:
    case Icon::FileCode:
    case Icon::FileText:
    case Icon::FileGeneric:
        drawFileGlyph(painter, glyph, color);
        break;
    }
}

// Holds one glyph in one colour and renders it afresh on each request, with no cache. The icon
// state is ignored, and of the modes only Disabled looks different.
class GlyphEngine : public QIconEngine
{
public:
    GlyphEngine(Icon glyph, const QColor &color)
        : m_glyph(glyph)
        , m_color(color)
    { }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override
    {
        // The image gets the pixel density of the target, so the strokes stay sharp on a scaled
        // screen. Without a device the ratio is 1.
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        painter->drawImage(rect, render(rect.size(), ratio, mode));
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State) override
    {
        // At ratio 1 the size is taken as a count of pixels: 24 by 24 gives exactly that many.
        return QPixmap::fromImage(render(size, 1.0, mode));
    }

    QIconEngine *clone() const override { return new GlyphEngine(m_glyph, m_color); }

private:
    // Rendered off screen: the struck-through glyph clears pixels, which must not reach
    // whatever the icon is painted on.
    QImage render(const QSize &size, qreal ratio, QIcon::Mode mode) const
    {
        // At size 24 and ratio 1.5 the image has 36 pixels a side, but once the ratio is set on it
        // the painter still works in 24 logical units. A new QImage is uninitialised, hence the
        // fill.
        QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            painter.setRenderHint(QPainter::Antialiasing);
            const double side = std::min(size.width(), size.height());
            // Centres the square grid in the requested size. For 48 by 32 the side is 32, the
            // offset is (8, 0) and the scale 1.33. The translation comes first so that its offset
            // is not scaled.
            painter.translate((size.width() - side) / 2.0, (size.height() - side) / 2.0);
            painter.scale(side / 24.0, side / 24.0);
            drawGlyph(painter, m_glyph, m_color);
        }
        if (mode != QIcon::Disabled)
            return image;
        // Faded as a whole, so that crossing strokes do not show darker.
        QImage faded(image.size(), QImage::Format_ARGB32_Premultiplied);
        faded.setDevicePixelRatio(ratio);
        faded.fill(Qt::transparent);
        QPainter painter(&faded);
        // Two crossing strokes faded one by one would reach 1 - 0.62 * 0.62, about 0.62, where
        // they overlap; fading the finished image keeps them at 0.38.
        painter.setOpacity(0.38);
        painter.drawImage(QPoint(0, 0), image);
        return faded;
    }

    Icon m_glyph;
    QColor m_color;
};

} // namespace

QIcon icon(Icon glyph, const QColor &color)
{
    // QIcon takes ownership of the engine. The colour is fixed here, so showing the glyph in
    // another colour takes a new icon.
    return QIcon(new GlyphEngine(glyph, color));
}

} // namespace zhixiu::ui
