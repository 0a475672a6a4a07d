#include "ui/file_glyphs.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>

namespace zhixiu::ui {

namespace {

constexpr double kStroke = 2.0;
constexpr double kMarkStroke = 1.5;

QPainterPath page()
{
    QPainterPath path;
    path.moveTo(5.5, 2.5);
    path.lineTo(13.5, 2.5);
    path.lineTo(18.5, 7.5);
    path.lineTo(18.5, 21.5);
    path.lineTo(5.5, 21.5);
    path.closeSubpath();
    path.moveTo(13.5, 2.5);
    path.lineTo(13.5, 7.5);
    path.lineTo(18.5, 7.5);
    return path;
}

void lines(QPainter &painter, std::initializer_list<std::pair<double, double>> rows)
{
    for (const auto &[y, right] : rows)
        painter.drawLine(QPointF(8.5, y), QPointF(right, y));
}

} // namespace

void drawFileGlyph(QPainter &painter, Icon glyph, const QColor &color)
{
    painter.save();
    painter.setPen(QPen(color, kStroke, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(page());
    painter.setPen(QPen(color, kMarkStroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    switch (glyph) {
    case Icon::FilePdf: {
        QFont font;
        font.setPixelSize(6);
        font.setWeight(QFont::Black);
        painter.setFont(font);
        painter.drawText(QRectF(6.5, 10.5, 11.0, 8.0), Qt::AlignCenter, QStringLiteral("PDF"));
        break;
    }
    case Icon::FileDocument:
        lines(painter, {{11.0, 15.5}, {14.0, 15.5}, {17.0, 15.5}, {19.5, 12.5}});
        break;
    case Icon::FileSpreadsheet:
        painter.drawRect(QRectF(8.5, 10.5, 7.0, 8.0));
        painter.drawLine(QPointF(12.0, 10.5), QPointF(12.0, 18.5));
        painter.drawLine(QPointF(8.5, 13.2), QPointF(15.5, 13.2));
        painter.drawLine(QPointF(8.5, 15.8), QPointF(15.5, 15.8));
        break;
    case Icon::FileSlides:
        painter.drawRect(QRectF(8.0, 10.5, 8.0, 5.5));
        painter.drawLine(QPointF(12.0, 16.0), QPointF(12.0, 18.5));
        painter.drawLine(QPointF(10.0, 18.5), QPointF(14.0, 18.5));
        break;
    case Icon::FileImage:
        painter.drawPolyline(QPolygonF {QPointF(8.0, 18.5), QPointF(10.5, 15.0),
                                        QPointF(12.5, 17.0), QPointF(14.0, 15.5),
                                        QPointF(16.0, 18.5)});
        painter.setBrush(color);
        painter.drawEllipse(QPointF(14.0, 11.5), 1.0, 1.0);
        break;
    case Icon::FileAudio:
        painter.setBrush(color);
        painter.drawEllipse(QPointF(10.5, 17.0), 1.6, 1.4);
        painter.setBrush(Qt::NoBrush);
        painter.drawPolyline(
            QPolygonF {QPointF(12.0, 17.0), QPointF(12.0, 10.5), QPointF(15.5, 12.0)});
        break;
    case Icon::FileVideo: {
        QPainterPath play;
        play.moveTo(10.0, 11.0);
        play.lineTo(15.5, 14.5);
        play.lineTo(10.0, 18.0);
        play.closeSubpath();
        painter.setBrush(color);
        painter.drawPath(play);
        break;
    }
    case Icon::FileArchive:
        for (double y = 4.0; y < 16.0; y += 3.0) {
            painter.drawLine(QPointF(9.0, y), QPointF(10.5, y));
            painter.drawLine(QPointF(10.5, y + 1.5), QPointF(12.0, y + 1.5));
        }
        painter.drawRect(QRectF(9.0, 16.5, 3.0, 2.5));
        break;
    case Icon::FileCode:
        painter.drawPolyline(
            QPolygonF {QPointF(10.5, 11.5), QPointF(8.5, 14.5), QPointF(10.5, 17.5)});
        painter.drawPolyline(
            QPolygonF {QPointF(13.5, 11.5), QPointF(15.5, 14.5), QPointF(13.5, 17.5)});
        break;
    case Icon::FileText:
        lines(painter, {{11.5, 15.5}, {15.0, 13.5}});
        break;
    default:
        break;
    }
    painter.restore();
}

} // namespace zhixiu::ui
