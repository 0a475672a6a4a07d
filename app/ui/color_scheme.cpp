#include "ui/color_scheme.h"

#include "ui/hct.h"

#include <cmath>

namespace zhixiu::ui {

TonalPalette::TonalPalette(double hue, double chroma)
    : m_hue(hue)
    , m_chroma(chroma)
{ }

QRgb TonalPalette::tone(double tone) const
{
    return Hct::from(m_hue, m_chroma, tone).argb();
}

namespace {

enum class Source { Primary, Secondary, Tertiary, Neutral, NeutralVariant, Error };

struct RoleTone
{
    QColor ColorScheme::*role;
    Source source;
    double light;
    double dark;
};

// Tones at standard contrast. Each pairing already meets its contrast target at these tones
// (e.g. on-container text at 30/90 against containers at 90/30), so no role needs adjusting.
constexpr RoleTone kRoleTones[] = {
    {&ColorScheme::primary, Source::Primary, 40, 80},
    {&ColorScheme::onPrimary, Source::Primary, 100, 20},
    {&ColorScheme::primaryContainer, Source::Primary, 90, 30},
    {&ColorScheme::onPrimaryContainer, Source::Primary, 30, 90},
    {&ColorScheme::inversePrimary, Source::Primary, 80, 40},
    {&ColorScheme::secondary, Source::Secondary, 40, 80},
    {&ColorScheme::onSecondary, Source::Secondary, 100, 20},
    {&ColorScheme::secondaryContainer, Source::Secondary, 90, 30},
    {&ColorScheme::onSecondaryContainer, Source::Secondary, 30, 90},
    {&ColorScheme::tertiary, Source::Tertiary, 40, 80},
    {&ColorScheme::onTertiary, Source::Tertiary, 100, 20},
    {&ColorScheme::tertiaryContainer, Source::Tertiary, 90, 30},
    {&ColorScheme::onTertiaryContainer, Source::Tertiary, 30, 90},
    {&ColorScheme::error, Source::Error, 40, 80},
    {&ColorScheme::onError, Source::Error, 100, 20},
    {&ColorScheme::errorContainer, Source::Error, 90, 30},
    {&ColorScheme::onErrorContainer, Source::Error, 30, 90},
    {&ColorScheme::surface, Source::Neutral, 98, 6},
    {&ColorScheme::onSurface, Source::Neutral, 10, 90},
    {&ColorScheme::surfaceDim, Source::Neutral, 87, 6},
    {&ColorScheme::surfaceBright, Source::Neutral, 98, 24},
    {&ColorScheme::surfaceContainerLowest, Source::Neutral, 100, 4},
    {&ColorScheme::surfaceContainerLow, Source::Neutral, 96, 10},
    {&ColorScheme::surfaceContainer, Source::Neutral, 94, 12},
    {&ColorScheme::surfaceContainerHigh, Source::Neutral, 92, 17},
    {&ColorScheme::surfaceContainerHighest, Source::Neutral, 90, 22},
    {&ColorScheme::inverseSurface, Source::Neutral, 20, 90},
    {&ColorScheme::inverseOnSurface, Source::Neutral, 95, 20},
    {&ColorScheme::shadow, Source::Neutral, 0, 0},
    {&ColorScheme::scrim, Source::Neutral, 0, 0},
    {&ColorScheme::surfaceVariant, Source::NeutralVariant, 90, 30},
    {&ColorScheme::onSurfaceVariant, Source::NeutralVariant, 30, 80},
    {&ColorScheme::outline, Source::NeutralVariant, 50, 60},
    {&ColorScheme::outlineVariant, Source::NeutralVariant, 80, 30},
};

} // namespace

ColorScheme ColorScheme::fromSeed(QRgb seed, Brightness brightness)
{
    const double hue = Hct::fromArgb(seed).hue();
    const TonalPalette palettes[] = {
        {hue, 36.0}, // primary
        {hue, 16.0}, // secondary
        {std::fmod(hue + 60.0, 360.0), 24.0}, // tertiary
        {hue, 6.0}, // neutral
        {hue, 8.0}, // neutral variant
        {25.0, 84.0}, // error
    };
    ColorScheme scheme;
    scheme.brightness = brightness;
    for (const RoleTone &entry : kRoleTones) {
        const TonalPalette &palette = palettes[static_cast<int>(entry.source)];
        const double tone = brightness == Brightness::Dark ? entry.dark : entry.light;
        scheme.*entry.role = QColor::fromRgb(palette.tone(tone));
    }
    return scheme;
}

} // namespace zhixiu::ui
