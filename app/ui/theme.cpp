#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QStringList>
#include <QStyleFactory>

#include <cmath>

namespace zhixiu::ui {
namespace {

struct TypeStyle
{
    int pixelSize;
    QFont::Weight weight;
};

TypeStyle typeStyle(TextRole role)
{
    switch (role) {
    case TextRole::DisplayLarge:
        return {57, QFont::Normal};
    case TextRole::DisplayMedium:
        return {45, QFont::Normal};
    case TextRole::DisplaySmall:
        return {36, QFont::Normal};
    case TextRole::HeadlineLarge:
        return {32, QFont::Normal};
    case TextRole::HeadlineMedium:
        return {28, QFont::Normal};
    case TextRole::HeadlineSmall:
        return {24, QFont::Normal};
    case TextRole::TitleLarge:
        return {22, QFont::Normal};
    case TextRole::TitleMedium:
        return {16, QFont::Medium};
    case TextRole::TitleSmall:
        return {14, QFont::Medium};
    case TextRole::BodyLarge:
        return {16, QFont::Normal};
    case TextRole::BodyMedium:
        return {14, QFont::Normal};
    case TextRole::BodySmall:
        return {12, QFont::Normal};
    case TextRole::LabelLarge:
        return {14, QFont::Medium};
    case TextRole::LabelMedium:
        return {12, QFont::Medium};
    case TextRole::LabelSmall:
        return {11, QFont::Medium};
    }
    return {14, QFont::Normal};
}

Theme &currentSlot()
{
    static Theme theme = Theme::fromSeed(kDefaultSeedColor, Brightness::Light);
    return theme;
}

// Song faces commonly present on the platforms we run on, best first.
const QStringList &systemSongFamilies()
{
    static const QStringList families {
        QStringLiteral("Noto Serif CJK SC"),
        QStringLiteral("Source Han Serif SC"),
        QStringLiteral("Source Han Serif CN"),
        QStringLiteral("SimSun"),
        QStringLiteral("NSimSun"),
        QStringLiteral("Songti SC"),
        QStringLiteral("STSong"),
        QStringLiteral("AR PL UMing CN"),
    };
    return families;
}

QString resolveAppFontFamily()
{
    if (QFontDatabase::hasFamily(kAppFontFamily))
        return kAppFontFamily;

    QStringList bundled;
    const QDir fontDir(QStringLiteral(":/assets/fonts"));
    // Suffixes compared by hand: name filters would compile a pattern each, for a folder that
    // usually holds no font at all.
    const auto isFont = [](const QString &file) {
        return file.endsWith(u".ttf", Qt::CaseInsensitive)
            || file.endsWith(u".otf", Qt::CaseInsensitive)
            || file.endsWith(u".ttc", Qt::CaseInsensitive);
    };
    for (const QString &file : fontDir.entryList(QDir::Files, QDir::Name)) {
        if (!isFont(file))
            continue;
        const int id = QFontDatabase::addApplicationFont(fontDir.filePath(file));
        if (id >= 0)
            bundled += QFontDatabase::applicationFontFamilies(id);
    }
    if (bundled.contains(kAppFontFamily))
        return kAppFontFamily;

    QString actual = bundled.value(0);
    for (int i = 0; actual.isEmpty() && i < systemSongFamilies().size(); ++i) {
        if (QFontDatabase::hasFamily(systemSongFamilies().at(i)))
            actual = systemSongFamilies().at(i);
    }
    if (!actual.isEmpty())
        QFont::insertSubstitution(kAppFontFamily, actual);
    return actual;
}

} // namespace

QString cssColor(const QColor &color)
{
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alpha());
}

QColor withOpacity(const QColor &color, double opacity)
{
    QColor out = color;
    out.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return out;
}

QColor blend(const QColor &base, const QColor &overlay, double opacity)
{
    const auto mix = [opacity](int a, int b) {
        return static_cast<int>(std::lround(a + (b - a) * opacity));
    };
    return QColor(mix(base.red(), overlay.red()), mix(base.green(), overlay.green()),
                  mix(base.blue(), overlay.blue()));
}

Theme Theme::fromSeed(QRgb seed, Brightness brightness)
{
    Theme theme;
    theme.seed = seed;
    theme.colors = ColorScheme::fromSeed(seed, brightness);
    // No surface tint on app bars: both are the plain surface.
    theme.pageBackground = theme.colors.surface;
    theme.appBarBackground = theme.colors.surface;
    return theme;
}

QFont Theme::font(TextRole role) const
{
    const TypeStyle style = typeStyle(role);
    QFont font(fontFamily);
    font.setPixelSize(style.pixelSize);
    font.setWeight(style.weight);
    return font;
}

QPalette Theme::palette() const
{
    const ColorScheme &c = colors;
    QPalette p;
    p.setColor(QPalette::Window, pageBackground);
    p.setColor(QPalette::WindowText, c.onSurface);
    p.setColor(QPalette::Base, c.surface);
    p.setColor(QPalette::AlternateBase, c.surfaceContainerLow);
    p.setColor(QPalette::Text, c.onSurface);
    p.setColor(QPalette::PlaceholderText, c.onSurfaceVariant);
    p.setColor(QPalette::Button, c.surfaceContainerLow);
    p.setColor(QPalette::ButtonText, c.onSurface);
    p.setColor(QPalette::BrightText, c.inverseOnSurface);
    p.setColor(QPalette::Highlight, c.primary);
    p.setColor(QPalette::HighlightedText, c.onPrimary);
    p.setColor(QPalette::Link, c.primary);
    p.setColor(QPalette::LinkVisited, c.tertiary);
    p.setColor(QPalette::ToolTipBase, c.inverseSurface);
    p.setColor(QPalette::ToolTipText, c.inverseOnSurface);
    p.setColor(QPalette::Light, c.surfaceContainerLowest);
    p.setColor(QPalette::Midlight, c.surfaceContainerHigh);
    p.setColor(QPalette::Mid, c.outlineVariant);
    p.setColor(QPalette::Dark, c.outline);
    p.setColor(QPalette::Shadow, c.shadow);
    const QColor disabledText = withOpacity(c.onSurface, 0.38);
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, disabledText);
    }
    // Opaque: Fusion draws a drop-down's face as a gradient of it, which turns a translucent
    // colour black.
    p.setColor(QPalette::Disabled, QPalette::Button, blend(c.surface, c.onSurface, 0.12));
    return p;
}

QString Theme::styleSheet() const
{
    const ColorScheme &c = colors;
    QString sheet;
    // Outlined text fields: the 2px focus border eats a pixel of padding so text stays put.
    sheet += QStringLiteral(
                 "QLineEdit, QTextEdit, QPlainTextEdit {"
                 " color: %1; background: transparent; border: 1px solid %2;"
                 " border-radius: 4px; padding: 11px 15px;"
                 " selection-background-color: %3; selection-color: %4; }"
                 "QLineEdit:hover, QTextEdit:hover, QPlainTextEdit:hover { border-color: %1; }"
                 "QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus {"
                 " border: 2px solid %3; padding: 10px 14px; }"
                 "QLineEdit:disabled, QTextEdit:disabled, QPlainTextEdit:disabled {"
                 " color: %5; border-color: %6; }")
                 .arg(cssColor(c.onSurface), cssColor(c.outline), cssColor(c.primary),
                      cssColor(c.onPrimary), cssColor(withOpacity(c.onSurface, 0.38)),
                      cssColor(withOpacity(c.onSurface, 0.12)));
    // Buttons: text buttons by default, other variants through the "variant" property.
    sheet += QStringLiteral("QPushButton { color: %1; background: transparent; border: none;"
                            " border-radius: 20px; min-height: 40px; padding: 0px 12px;"
                            " font-weight: 500; outline: none; }"
                            "QPushButton:hover { background: %2; }"
                            "QPushButton:pressed { background: %3; }"
                            "QPushButton:disabled { color: %4; background: transparent; }")
                 .arg(cssColor(c.primary), cssColor(withOpacity(c.primary, 0.08)),
                      cssColor(withOpacity(c.primary, 0.10)),
                      cssColor(withOpacity(c.onSurface, 0.38)));
    const auto filledVariant = [&](const QString &name, const QColor &container,
                                   const QColor &content) {
        return QStringLiteral("QPushButton[variant=\"%1\"] { color: %2; background: %3;"
                              " padding: 0px 24px; }"
                              "QPushButton[variant=\"%1\"]:hover { background: %4; }"
                              "QPushButton[variant=\"%1\"]:pressed { background: %5; }"
                              "QPushButton[variant=\"%1\"]:disabled { color: %6; background: %7; }")
            .arg(name, cssColor(content), cssColor(container),
                 cssColor(blend(container, content, 0.08)),
                 cssColor(blend(container, content, 0.10)),
                 cssColor(withOpacity(c.onSurface, 0.38)),
                 cssColor(withOpacity(c.onSurface, 0.12)));
    };
    sheet += filledVariant(QStringLiteral("filled"), c.primary, c.onPrimary);
    sheet += filledVariant(QStringLiteral("tonal"), c.secondaryContainer, c.onSecondaryContainer);
    sheet += QStringLiteral("QPushButton[variant=\"outlined\"] { border: 1px solid %1;"
                            " padding: 0px 23px; min-height: 38px; }"
                            "QPushButton[variant=\"outlined\"]:disabled { border-color: %2; }")
                 .arg(cssColor(c.outline), cssColor(withOpacity(c.onSurface, 0.12)));
    // The keyboard focus: a 2px ring in the primary colour (the outline of a filled button in
    // the colour of its text, which stands out from both the button and the page). The padding
    // gives back what the ring takes, so nothing moves.
    sheet += QStringLiteral("QPushButton:focus { border: 2px solid %1; padding: 0px 10px; }"
                            "QPushButton[variant=\"filled\"]:focus,"
                            " QPushButton[variant=\"tonal\"]:focus,"
                            " QPushButton[variant=\"outlined\"]:focus {"
                            " border: 2px solid %1; padding: 0px 22px; min-height: 36px; }"
                            "QPushButton[variant=\"filled\"]:focus { border-color: %2; }"
                            "QToolButton:focus { border: 2px solid %1; padding: 6px; }")
                 .arg(cssColor(c.primary), cssColor(c.onSurface));
    // Icon buttons.
    sheet += QStringLiteral("QToolButton { color: %1; background: transparent; border: none;"
                            " border-radius: 20px; padding: 8px; }"
                            "QToolButton:hover { background: %2; }"
                            "QToolButton:pressed { background: %3; }")
                 .arg(cssColor(c.onSurfaceVariant), cssColor(withOpacity(c.onSurfaceVariant, 0.08)),
                      cssColor(withOpacity(c.onSurfaceVariant, 0.10)));
    sheet += QStringLiteral("QLabel[role=\"error\"] { color: %1; }").arg(cssColor(c.error));
    sheet += QStringLiteral("QDialog { background: %1; }").arg(cssColor(c.surfaceContainerHigh));
    sheet += QStringLiteral("QMenu { color: %1; background: %2; border: none; padding: 8px 0px; }"
                            "QMenu::item { padding: 10px 24px 10px 12px; }"
                            "QMenu::item:selected { background: %3; }"
                            "QMenu::item:disabled { color: %4; }"
                            "QMenu::separator { height: 1px; background: %5; margin: 8px 0px; }")
                 .arg(cssColor(c.onSurface), cssColor(c.surfaceContainer),
                      cssColor(withOpacity(c.onSurface, 0.08)),
                      cssColor(withOpacity(c.onSurface, 0.38)), cssColor(c.outlineVariant));
    sheet
        += QStringLiteral("QToolTip { color: %1; background: %2; border: none; padding: 4px 8px; }")
               .arg(cssColor(c.inverseOnSurface), cssColor(c.inverseSurface));
    sheet += QStringLiteral(
                 "QScrollBar:vertical { background: transparent; width: 10px; margin: 0px; }"
                 "QScrollBar:horizontal { background: transparent; height: 10px; margin: 0px; }"
                 "QScrollBar::handle { background: %1; border-radius: 3px; margin: 2px; }"
                 "QScrollBar::handle:hover { background: %2; }"
                 "QScrollBar::handle:vertical { min-height: 32px; }"
                 "QScrollBar::handle:horizontal { min-width: 32px; }"
                 "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }"
                 "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
                 .arg(cssColor(withOpacity(c.onSurface, 0.24)),
                      cssColor(withOpacity(c.onSurface, 0.38)));
    return sheet;
}

void applyTheme(QApplication &app, const Theme &theme)
{
    registerAppFonts();
    currentSlot() = theme;
    // Fusion follows the palette on every platform; native styles ignore much of it. Once is
    // enough: later the application style is the style-sheet wrapper around it.
    static bool fusionSet = false;
    if (!fusionSet) {
        app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        fusionSet = true;
    }
    app.setFont(theme.font(TextRole::BodyMedium));
    app.setPalette(theme.palette());
    app.setStyleSheet(theme.styleSheet());
}

const Theme &currentTheme()
{
    return currentSlot();
}

QString registerAppFonts()
{
    static const QString family = resolveAppFontFamily();
    return family;
}

} // namespace zhixiu::ui
