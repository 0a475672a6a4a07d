/*
 * Checks the colour maths from the bottom up: CAM16 and lightness values first, then the Hct
 * conversion between colours and hue, chroma and tone, and last the ColorScheme built from a seed.
 * Most expectations are numeric with a tolerance, because colours are rounded to 8 bits per
 * channel on the way. Scheme roles are looked up by name through schemeRole(), so the data tables
 * can list them as text. The slots share no mutable state and can run in any order.
 */
#include "scheme_roles.h"
#include "ui/color_scheme.h"
#include "ui/hct.h"

#include <QTest>

#include <cmath>

using namespace zhixiu::ui;

namespace {

// The six theme seeds of the application.
constexpr QRgb kSeeds[] = {0xFF943B56, 0xFF705B91, 0xFF386995, 0xFF4D7255, 0xFF976526, 0xFF606975};

// Pads to eight digits so that alpha and leading zeros stay visible: 0x00001234 gives "00001234".
QString hex(QRgb argb)
{
    return QStringLiteral("%1").arg(argb, 8, 16, QLatin1Char('0'));
}

// Measures the shorter way round the hue circle. For 350 and 10 the plain difference is 340, and
// the result is min(340, 20) = 20. The fmod lets callers pass a hue beyond 360: 410 against 50
// differs by 360, which folds to 0.
double hueDistance(double a, double b)
{
    const double d = std::fmod(std::abs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

} // namespace

class ColorTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cam16_data();
    void cam16();
    void lightness();
    void roundTripPreservesEveryColour();
    void outOfGamutRequestKeepsHueAndTone_data();
    void outOfGamutRequestKeepsHueAndTone();
    void tonalSpotReference_data();
    void tonalSpotReference();
    void roleTones_data();
    void roleTones();
    void palettesFollowSeed();
};

// Published CAM16 values under the standard viewing conditions.
void ColorTest::cam16_data()
{
    QTest::addColumn<QRgb>("argb");
    QTest::addColumn<double>("j");
    QTest::addColumn<double>("chroma");
    QTest::addColumn<double>("hue");
    QTest::newRow("red") << QRgb(0xFFFF0000) << 46.445 << 113.357 << 27.408;
    QTest::newRow("green") << QRgb(0xFF00FF00) << 79.331 << 108.410 << 142.139;
    QTest::newRow("blue") << QRgb(0xFF0000FF) << 25.465 << 87.230 << 282.788;
    // White is not quite neutral in this model, so its small chroma and its hue are expected
    // values and not rounding noise.
    QTest::newRow("white") << QRgb(0xFFFFFFFF) << 100.0 << 2.869 << 209.492;
    QTest::newRow("black") << QRgb(0xFF000000) << 0.0 << 0.0 << 0.0;
}

// The hue is compared directly and not through hueDistance(), so black has to report a hue of 0
// and not one just below 360.
void ColorTest::cam16()
{
    QFETCH(QRgb, argb);
    QFETCH(double, j);
    QFETCH(double, chroma);
    QFETCH(double, hue);
    const Cam16 cam = Cam16::fromArgb(argb);
    QVERIFY2(std::abs(cam.j - j) < 0.001, qPrintable(QString::number(cam.j, 'f', 5)));
    QVERIFY2(std::abs(cam.chroma - chroma) < 0.001,
             qPrintable(QString::number(cam.chroma, 'f', 5)));
    QVERIFY2(std::abs(cam.hue - hue) < 0.001, qPrintable(QString::number(cam.hue, 'f', 5)));
}

void ColorTest::lightness()
{
    // QCOMPARE on doubles uses a relative tolerance, which shrinks to nothing at zero, so black
    // must give exactly 0.0.
    QCOMPARE(lstarFromArgb(0xFFFFFFFF), 100.0);
    QCOMPARE(lstarFromArgb(0xFF000000), 0.0);
    QVERIFY(std::abs(yFromLstar(50.0) - 18.418) < 0.001);
    QVERIFY(std::abs(lstarFromArgb(0xFFFF0000) - 53.233) < 0.001);
    // 12.5 is exact in binary, so the loop really reaches 100 and tests nine tones. The half-tone
    // margin covers the rounding of each grey to 8 bits.
    for (double tone = 0; tone <= 100; tone += 12.5)
        QVERIFY2(std::abs(lstarFromArgb(argbFromLstar(tone)) - tone) < 0.5,
                 qPrintable(QString::number(tone)));
}

void ColorTest::roundTripPreservesEveryColour()
{
    // Every 15th code per channel reaches both ends of each channel and the cube's edges.
    for (int r = 0; r <= 255; r += 15) {
        for (int g = 0; g <= 255; g += 15) {
            for (int b = 0; b <= 255; b += 15) {
                // qRgb() sets alpha to 255, so the comparison below also requires the conversion
                // to return an opaque colour.
                const QRgb argb = qRgb(r, g, b);
                const Hct hct = Hct::fromArgb(argb);
                // Rebuilds the colour from its three numbers alone, so the result cannot come from
                // an ARGB value remembered in hct. The match must be exact, with no tolerance.
                const QRgb back = Hct::from(hct.hue(), hct.chroma(), hct.tone()).argb();
                if (back != argb)
                    QFAIL(qPrintable(hex(argb) + QStringLiteral(" came back as ") + hex(back)));
            }
        }
    }
}

void ColorTest::outOfGamutRequestKeepsHueAndTone_data()
{
    QTest::addColumn<double>("hue");
    QTest::addColumn<double>("tone");
    // Nine hues times three tones make 27 rows, tagged like "h27 t50".
    for (const double hue : {0.0, 27.0, 60.0, 100.0, 142.0, 200.0, 250.0, 282.0, 330.0}) {
        for (const double tone : {30.0, 50.0, 70.0})
            QTest::addRow("h%g t%g", hue, tone) << hue << tone;
    }
}

void ColorTest::outOfGamutRequestKeepsHueAndTone()
{
    QFETCH(double, hue);
    QFETCH(double, tone);
    // A chroma of 200 is far above what RGB can show; even pure red reaches only about 113 in the
    // CAM16 table. The conversion has to give up chroma while holding on to hue and tone.
    const Hct hct = Hct::from(hue, 200.0, tone);
    QVERIFY2(std::abs(hct.tone() - tone) < 0.5, qPrintable(QString::number(hct.tone())));
    // For the rows with hue 0 a result of 359.5 is only 0.5 away, which a plain subtraction would
    // reject.
    QVERIFY2(hueDistance(hct.hue(), hue) < 2.0, qPrintable(QString::number(hct.hue())));
    // The most chromatic colour of a hue and tone lies on the surface of the RGB cube.
    const QRgb argb = hct.argb();
    // A colour is on the surface of the cube as soon as one channel is at its minimum or maximum,
    // so a single match among the three is enough.
    const auto onFace = [](int c) {
        return c == 0 || c == 255;
    };
    QVERIFY2(onFace(qRed(argb)) || onFace(qGreen(argb)) || onFace(qBlue(argb)),
             qPrintable(hex(argb)));
}

// Published tonal-spot values for the seed 0xFF0000FF at standard contrast.
void ColorTest::tonalSpotReference_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QByteArray>("role");
    QTest::addColumn<QRgb>("expected");
    QTest::newRow("light primary") << false << QByteArray("primary") << QRgb(0xFF555992);
    QTest::newRow("light primaryContainer")
        << false << QByteArray("primaryContainer") << QRgb(0xFFE0E0FF);
    QTest::newRow("light surface") << false << QByteArray("surface") << QRgb(0xFFFBF8FF);
    QTest::newRow("light onSurface") << false << QByteArray("onSurface") << QRgb(0xFF1B1B21);
    QTest::newRow("light onTertiary") << false << QByteArray("onTertiary") << QRgb(0xFFFFFFFF);
    QTest::newRow("dark primary") << true << QByteArray("primary") << QRgb(0xFFBEC2FF);
    QTest::newRow("dark primaryContainer")
        << true << QByteArray("primaryContainer") << QRgb(0xFF3E4278);
    QTest::newRow("dark onPrimaryContainer")
        << true << QByteArray("onPrimaryContainer") << QRgb(0xFFE0E0FF);
    QTest::newRow("dark onSecondary") << true << QByteArray("onSecondary") << QRgb(0xFF2E2F42);
    QTest::newRow("dark onTertiary") << true << QByteArray("onTertiary") << QRgb(0xFF46263B);
    QTest::newRow("dark onTertiaryContainer")
        << true << QByteArray("onTertiaryContainer") << QRgb(0xFFFFD8EE);
    QTest::newRow("dark onError") << true << QByteArray("onError") << QRgb(0xFF690005);
    QTest::newRow("dark surface") << true << QByteArray("surface") << QRgb(0xFF131318);
    QTest::newRow("dark onSurface") << true << QByteArray("onSurface") << QRgb(0xFFE4E1E9);
}

void ColorTest::tonalSpotReference()
{
    QFETCH(bool, dark);
    QFETCH(QByteArray, role);
    QFETCH(QRgb, expected);
    const ColorScheme scheme
        = ColorScheme::fromSeed(0xFF0000FF, dark ? Brightness::Dark : Brightness::Light);
    // Compared as hex text so that a failure prints readable colours. rgba() keeps the alpha, so
    // the role must also be opaque.
    QCOMPARE(hex(schemeRole(scheme, role).rgba()), hex(expected));
}

// Lists the tone each role should have in light and dark mode. The tones hold for every seed,
// since a seed may change hue and chroma but not lightness; roleTones() relies on that.
void ColorTest::roleTones_data()
{
    QTest::addColumn<QByteArray>("role");
    QTest::addColumn<double>("light");
    QTest::addColumn<double>("dark");
    // Takes doubles so that the calls below can pass whole numbers. The columns are typed, and
    // streaming an int into a double column would be rejected.
    const auto row = [](const char *role, double light, double dark) {
        QTest::newRow(role) << QByteArray(role) << light << dark;
    };
    for (const char *family : {"primary", "secondary", "tertiary", "error"}) {
        const QByteArray name(family);
        // Builds the four role names of a family: "primary" gives "onPrimary", "primaryContainer"
        // and "onPrimaryContainer". In both modes a colour and its "on" partner are 60 tones
        // apart, for example 40 against 100 or 80 against 20.
        const QByteArray on = QByteArray("on") + name.left(1).toUpper() + name.mid(1);
        const QByteArray container = name + QByteArray("Container");
        const QByteArray onContainer = on + QByteArray("Container");
        QTest::newRow(name.constData()) << name << 40.0 << 80.0;
        QTest::newRow(on.constData()) << on << 100.0 << 20.0;
        QTest::newRow(container.constData()) << container << 90.0 << 30.0;
        QTest::newRow(onContainer.constData()) << onContainer << 30.0 << 90.0;
    }
    row("inversePrimary", 80, 40);
    row("surface", 98, 6);
    row("onSurface", 10, 90);
    row("surfaceDim", 87, 6);
    row("surfaceBright", 98, 24);
    row("surfaceContainerLowest", 100, 4);
    row("surfaceContainerLow", 96, 10);
    row("surfaceContainer", 94, 12);
    row("surfaceContainerHigh", 92, 17);
    row("surfaceContainerHighest", 90, 22);
    row("surfaceVariant", 90, 30);
    row("onSurfaceVariant", 30, 80);
    row("inverseSurface", 20, 90);
    row("inverseOnSurface", 95, 20);
    row("outline", 50, 60);
    row("outlineVariant", 80, 30);
    row("shadow", 0, 0);
    row("scrim", 0, 0);
}

void ColorTest::roleTones()
{
    QFETCH(QByteArray, role);
    QFETCH(double, light);
    QFETCH(double, dark);
    // Each row is checked against twelve schemes, six seeds in two modes, so the message has to
    // name the seed and the mode that failed.
    for (const QRgb seed : kSeeds) {
        for (const bool isDark : {false, true}) {
            const ColorScheme scheme
                = ColorScheme::fromSeed(seed, isDark ? Brightness::Dark : Brightness::Light);
            const double tone = lstarFromArgb(schemeRole(scheme, role).rgb());
            const double expected = isDark ? dark : light;
            QVERIFY2(std::abs(tone - expected) < 0.5,
                     qPrintable(QStringLiteral("seed %1 %2: tone %3")
                                    .arg(hex(seed), isDark ? "dark" : "light")
                                    .arg(tone)));
        }
    }
}

// Checks hue and chroma, which roleTones() leaves open. Primary keeps the seed's hue at chroma 36,
// tertiary turns it by 60 degrees at chroma 24, and error stays near hue 25 whatever the seed is.
void ColorTest::palettesFollowSeed()
{
    for (const QRgb seed : kSeeds) {
        const double seedHue = Hct::fromArgb(seed).hue();
        const ColorScheme scheme = ColorScheme::fromSeed(seed, Brightness::Light);
        const Hct primary = Hct::fromArgb(scheme.primary.rgb());
        const Hct tertiary = Hct::fromArgb(scheme.tertiary.rgb());
        const Hct error = Hct::fromArgb(scheme.error.rgb());
        const QString context = hex(seed);
        QVERIFY2(hueDistance(primary.hue(), seedHue) < 1.5, qPrintable(context));
        QVERIFY2(std::abs(primary.chroma() - 36.0) < 1.0, qPrintable(context));
        // The sum may pass 360; hueDistance() folds it back, so no wrapping is needed here.
        QVERIFY2(hueDistance(tertiary.hue(), seedHue + 60.0) < 1.5, qPrintable(context));
        QVERIFY2(std::abs(tertiary.chroma() - 24.0) < 1.0, qPrintable(context));
        QVERIFY2(hueDistance(error.hue(), 25.0) < 1.5, qPrintable(context));
        // Neutrals carry only a trace of the seed's hue.
        QVERIFY2(Hct::fromArgb(scheme.surfaceContainer.rgb()).chroma() < 8.0, qPrintable(context));
    }
}

// Colour maths needs no window system, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(ColorTest)
#include "color_test.moc"
