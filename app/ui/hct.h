#pragma once

#include <QRgb>

// Colour science behind the seed-derived colour schemes: CIE L*, CAM16 under the standard
// viewing conditions (D65, 200/pi lux, grey background, average surround) and HCT, the space of
// CAM16 hue and chroma with L* as tone.
namespace zhixiu::ui {

// sRGB component 0-255 to linear 0-100.
double linearized(int component);
// Linear 0-100 to sRGB component 0-255, rounded and clamped.
int delinearized(double linear);

// Relative luminance Y (0-100) and CIE L* (0-100).
double yFromLstar(double lstar);
double lstarFromY(double y);
double lstarFromArgb(QRgb argb);
QRgb argbFromLstar(double lstar);

// WCAG contrast ratio (1-21) of two colours given by their tones.
double contrastRatioOfTones(double toneA, double toneB);

struct Cam16
{
    double hue = 0; // degrees, [0, 360)
    double chroma = 0;
    double j = 0; // lightness

    static Cam16 fromArgb(QRgb argb);
};

class Hct
{
public:
    static Hct fromArgb(QRgb argb);
    // The in-gamut colour of the given hue and tone whose chroma is closest to the request;
    // tone is honoured exactly up to the 8-bit rounding of the result.
    static Hct from(double hue, double chroma, double tone);

    double hue() const { return m_hue; }
    double chroma() const { return m_chroma; }
    double tone() const { return m_tone; }
    QRgb argb() const { return m_argb; }

private:
    explicit Hct(QRgb argb);

    double m_hue;
    double m_chroma;
    double m_tone;
    QRgb m_argb;
};

} // namespace zhixiu::ui
