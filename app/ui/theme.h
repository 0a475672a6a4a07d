#pragma once

#include "ui/color_scheme.h"

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QApplication;

namespace zhixiu::ui {

// The brand seed, used until a theme is applied.
inline constexpr QRgb kDefaultSeedColor = 0xFF943B56;

inline const QString kAppFontFamily = QStringLiteral("WebsiteSong");

// Material 3 type scale (sizes in logical pixels).
enum class TextRole {
    DisplayLarge,
    DisplayMedium,
    DisplaySmall,
    HeadlineLarge,
    HeadlineMedium,
    HeadlineSmall,
    TitleLarge,
    TitleMedium,
    TitleSmall,
    BodyLarge,
    BodyMedium,
    BodySmall,
    LabelLarge,
    LabelMedium,
    LabelSmall,
};

// The complete visual theme of the application for one brightness.
struct Theme
{
    QRgb seed = kDefaultSeedColor;
    ColorScheme colors;
    QString fontFamily = kAppFontFamily;
    QColor pageBackground;
    QColor appBarBackground;

    static Theme fromSeed(QRgb seed, Brightness brightness);

    Brightness brightness() const { return colors.brightness; }
    QFont font(TextRole role) const;
    QPalette palette() const;
    // Application-wide style: outlined text fields, button variants, icon buttons, menus,
    // tooltips and scroll bars.
    QString styleSheet() const;
};

// Sets style, palette, font and style sheet of the whole application and makes `theme` the
// current one. Widgets that paint with scheme colours repaint on QEvent::PaletteChange.
void applyTheme(QApplication &app, const Theme &theme);

// The theme last applied; before that, the light theme of kDefaultSeedColor.
const Theme &currentTheme();

// Makes the family "WebsiteSong" resolve to a Song-style CJK face: the bundled fonts under
// ":/assets/fonts" when there are any, else a Song face of the system. Returns the family that
// "WebsiteSong" resolves to (empty when none was found). Safe to call repeatedly.
QString registerAppFonts();

// `color` in style-sheet syntax, alpha included.
QString cssColor(const QColor &color);
// `color` with its alpha scaled to `opacity` (0-1).
QColor withOpacity(const QColor &color, double opacity);
// `overlay` laid over opaque `base` at `opacity`: Material state layers.
QColor blend(const QColor &base, const QColor &overlay, double opacity);

} // namespace zhixiu::ui
