/*
 * Tests the widget kit on real widgets: fonts, theme, buttons, app bar, icons, list rows, licence
 * texts and the wrapping row. Several slots show a widget, grab it as an image and compare single
 * pixels with the theme's colours, so they check what is painted and not just what is set. The
 * theme is application-wide, so a slot that compares theme colours applies its own theme before it
 * creates widgets.
 */
#include "ui/app_bar.h"
#include "ui/buttons.h"
#include "ui/flow_row.h"
#include "ui/icons.h"
#include "ui/licenses.h"
#include "ui/list_row.h"
#include "ui/theme.h"

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

using namespace zhixiu::ui;

// The data tables carry these enums inside QVariant, which needs them declared as metatypes. The
// macro has to stand at global scope and before the first addColumn() or QFETCH that uses the
// type.
Q_DECLARE_METATYPE(zhixiu::ui::ButtonVariant)
Q_DECLARE_METATYPE(zhixiu::ui::Brightness)
Q_DECLARE_METATYPE(zhixiu::ui::Icon)

class KitTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void appFontIsSong();
    void applyTheme_data();
    void applyTheme();
    void buttonVariants_data();
    void buttonVariants();
    void appBarOnSurface();
    void icons_data();
    void icons();
    void listRowActivation();
    void licensesAreCollectedWhenRead();
    void flowRowWraps_data();
    void flowRowWraps();
};

void KitTest::appFontIsSong()
{
    const QString family = registerAppFonts();
    QVERIFY(!family.isEmpty());
    // QFontInfo reports the font that was actually matched, not the one asked for. If
    // kAppFontFamily did not resolve to the registered family, a silent substitute would show up
    // here.
    const QFontInfo info {QFont(kAppFontFamily)};
    QCOMPARE(info.family(), family);
    QVERIFY2(family.contains(QStringLiteral("Serif CJK"))
                 || family.contains(QStringLiteral("Song")),
             qPrintable(family));
}

void KitTest::applyTheme_data()
{
    QTest::addColumn<Brightness>("brightness");
    QTest::newRow("light") << Brightness::Light;
    QTest::newRow("dark") << Brightness::Dark;
}

void KitTest::applyTheme()
{
    QFETCH(Brightness, brightness);
    const Theme theme = Theme::fromSeed(0xFF386995, brightness);
    // The qualified name is required: inside this class a plain applyTheme would find the test
    // slot and not the kit's function.
    zhixiu::ui::applyTheme(*qApp, theme);
    QCOMPARE(currentTheme().colors.primary, theme.colors.primary);
    QCOMPARE(currentTheme().brightness(), brightness);
    const QPalette palette = QApplication::palette();
    QCOMPARE(palette.color(QPalette::Window), theme.colors.surface);
    QCOMPARE(palette.color(QPalette::WindowText), theme.colors.onSurface);
    QCOMPARE(palette.color(QPalette::Highlight), theme.colors.primary);
    // This is the family the application asks for; appFontIsSong() covers which font it resolves
    // to.
    QCOMPARE(QApplication::font().family(), kAppFontFamily);
}

// Text and outlined buttons expect the surface colour because they have no fill of their own, so
// the window behind them shows through.
void KitTest::buttonVariants_data()
{
    QTest::addColumn<ButtonVariant>("variant");
    QTest::addColumn<QByteArray>("role");
    QTest::newRow("filled") << ButtonVariant::Filled << QByteArray("primary");
    QTest::newRow("tonal") << ButtonVariant::Tonal << QByteArray("secondaryContainer");
    QTest::newRow("text") << ButtonVariant::Text << QByteArray("surface");
    QTest::newRow("outlined") << ButtonVariant::Outlined << QByteArray("surface");
}

void KitTest::buttonVariants()
{
    QFETCH(ButtonVariant, variant);
    QFETCH(QByteArray, role);
    const Theme theme = Theme::fromSeed(0xFF943B56, Brightness::Light);
    zhixiu::ui::applyTheme(*qApp, theme);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    // Starts as another variant so that the switch itself must restyle the button.
    QPushButton *button
        = makeButton(variant == ButtonVariant::Filled ? ButtonVariant::Text : ButtonVariant::Filled,
                     QStringLiteral("登录"));
    // The layout hands the button to the window, which deletes it when the slot ends.
    layout->addWidget(button);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    setButtonVariant(button, variant);
    QCOMPARE(button->height(), 40);

    const QImage image = window.grab().toImage();
    // Samples 12 px in from the left edge at half height, away from the corners and the border.
    // The button is a direct child of the window, so its geometry is already in the coordinates of
    // the grabbed image.
    const QPoint inside = button->geometry().topLeft() + QPoint(12, button->height() / 2);
    const QColor expected = role == "primary" ? theme.colors.primary
        : role == "secondaryContainer"        ? theme.colors.secondaryContainer
                                              : theme.colors.surface;
    // name() reduces both colours to "#rrggbb" text, so differences in how QColor stores them do
    // not matter.
    QCOMPARE(image.pixelColor(inside).name(), expected.name());
}

void KitTest::appBarOnSurface()
{
    const Theme theme = Theme::fromSeed(0xFF4D7255, Brightness::Dark);
    zhixiu::ui::applyTheme(*qApp, theme);
    AppBar bar(QStringLiteral("芷岫"));
    // Only the width is chosen here. The height comes from the size hint, so the check for 64
    // below tests the bar's own layout.
    bar.resize(400, bar.sizeHint().height());
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    QCOMPARE(bar.height(), 64);
    const auto *title = bar.findChild<QLabel *>(QStringLiteral("app-bar-title"));
    QVERIFY(title);
    QCOMPARE(title->text(), QStringLiteral("芷岫"));
    QCOMPARE(title->x(), 16);
    const QImage image = bar.grab().toImage();
    // The top right corner is far from the title, so only the background can be there.
    QCOMPARE(image.pixelColor(399, 2).name(), theme.colors.surface.name());
    QCOMPARE(title->palette().color(QPalette::WindowText), theme.colors.onSurface);
}

void KitTest::icons_data()
{
    // QFETCH creates a local variable with the column's name. A column called "icon" would hide
    // the icon() function that icons() calls.
    QTest::addColumn<Icon>("glyph");
    QTest::newRow("close") << Icon::Close;
    QTest::newRow("arrow back") << Icon::ArrowBack;
    QTest::newRow("visibility") << Icon::Visibility;
    QTest::newRow("visibility off") << Icon::VisibilityOff;
    QTest::newRow("tune") << Icon::Tune;
    QTest::newRow("search") << Icon::Search;
    QTest::newRow("person add") << Icon::PersonAdd;
    QTest::newRow("admin panel") << Icon::AdminPanel;
    QTest::newRow("chevron") << Icon::ChevronRight;
    QTest::newRow("download") << Icon::Download;
    QTest::newRow("edit") << Icon::Edit;
    QTest::newRow("mail") << Icon::Mail;
    QTest::newRow("inventory") << Icon::Inventory;
    QTest::newRow("check") << Icon::Check;
    QTest::newRow("login") << Icon::Login;
    QTest::newRow("sync") << Icon::Sync;
    QTest::newRow("event") << Icon::Event;
}

void KitTest::listRowActivation()
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    // The texts contain markup on purpose. Read as rich text, the tags would vanish and "<br>"
    // would break the line; the checks below require plain text.
    auto *opens = new ListRow(QStringLiteral("<b>运营设置</b>"), QStringLiteral("a<br>b"),
                              {Icon::Tune, true, true});
    auto *shows = new ListRow(QStringLiteral("课表"), QString(), {std::nullopt, false, false});
    layout->addWidget(opens);
    layout->addWidget(shows);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(opens->accessibleName(), QStringLiteral("<b>运营设置</b>"));
    QCOMPARE(opens->titleLabel()->textFormat(), Qt::PlainText);
    QCOMPARE(opens->subtitleLabel()->textFormat(), Qt::PlainText);
    // isVisibleTo() asks whether the label itself is hidden, whatever the state of the window. An
    // empty subtitle must not leave a visible label.
    QVERIFY(!shows->subtitleLabel()->isVisibleTo(&window));
    QSignalSpy opened(opens, &QAbstractButton::clicked);
    QSignalSpy shown(shows, &QAbstractButton::clicked);
    opens->setFocus();
    // Return, Space and the mouse must each activate the row exactly once, which gives the count
    // of 3 below.
    QTest::keyClick(opens, Qt::Key_Return);
    QTest::keyClick(opens, Qt::Key_Space);
    QTest::mouseClick(opens, Qt::LeftButton);
    QCOMPARE(opened.size(), 3);
    // A row that only shows texts is neither a tab stop nor clickable.
    QCOMPARE(shows->focusPolicy(), Qt::NoFocus);
    QTest::mouseClick(shows, Qt::LeftButton);
    QCOMPARE(shown.size(), 0);
}

void KitTest::icons()
{
    QFETCH(Icon, glyph);
    const QColor color(0x94, 0x3B, 0x56);
    const QIcon shown = icon(glyph, color);
    // Two sizes show that the glyph is drawn for the requested size, with its strokes growing
    // along with it.
    for (const QSize size : {QSize(24, 24), QSize(48, 48)}) {
        const QImage image = shown.pixmap(size).toImage();
        QCOMPARE(image.size(), size);
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
        int opaque = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                // Only fully opaque pixels must match the colour exactly. Those at smoothed edges
                // are partly transparent, and their colour may be off by rounding.
                if (pixel.alpha() == 255) {
                    QCOMPARE(pixel.rgb(), color.rgb());
                    ++opaque;
                }
            }
        }
        // Strokes 2px wide on a 24px grid cover a good part of the canvas.
        QVERIFY2(opaque * 24 * 24 > size.width() * size.height() * 20,
                 qPrintable(QString::number(opaque)));
    }
    const QImage disabled = shown.pixmap(QSize(24, 24), QIcon::Disabled).toImage();
    int strongest = 0;
    for (int y = 0; y < disabled.height(); ++y) {
        for (int x = 0; x < disabled.width(); ++x)
            strongest = std::max(strongest, disabled.pixelColor(x, y).alpha());
    }
    // A disabled icon must be translucent throughout: even its strongest pixel has to have an
    // alpha between 95 and 99.
    QVERIFY2(std::abs(strongest - 97) <= 2, qPrintable(QString::number(strongest)));
}

// Registering only stores the function; it runs when licenses() is called, and the counter proves
// that by staying 0 until then. Entries come back in the order of registration. The total of 2
// requires that nothing else in this process has registered licences before.
void KitTest::licensesAreCollectedWhenRead()
{
    int runs = 0;
    addLicenses([&runs] {
        ++runs;
        return QList<LicenseEntry> {
            {{QStringLiteral("霞鹜致宋 CL")}, {QStringLiteral("a"), QStringLiteral("b")}}};
    });
    addLicenses([] { return QList<LicenseEntry> {{{QStringLiteral("second")}, {}}}; });
    QCOMPARE(runs, 0);
    const QList<LicenseEntry> entries = licenses();
    QCOMPARE(runs, 1);
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries.at(0).packages, QStringList {QStringLiteral("霞鹜致宋 CL")});
    // The extra parentheses keep the comma inside the braces from splitting the macro's argument.
    QCOMPARE(entries.at(0).paragraphs, (QStringList {QStringLiteral("a"), QStringLiteral("b")}));
    QCOMPARE(entries.at(1).packages, QStringList {QStringLiteral("second")});
}

void KitTest::flowRowWraps_data()
{
    // Six children need 6 * 48 + 5 * 12 = 348 px, and the side margins add 40, which gives the 388
    // of the first row.
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("rows");
    // Six 48 px children, 12 px apart, 20 px margins at the sides and below.
    QTest::newRow("all in one row") << 388 << 1;
    // 347 px remain between the margins. Five children take 288, so the sixth wraps.
    QTest::newRow("one short of the room for six") << 387 << 2;
    // 260 px remain. Four children take 228 and a fifth would need 288, so the rows hold four and
    // two.
    QTest::newRow("four fit") << 300 << 2;
    // Only 10 px remain, less than one child. Each row must still take one child, or the layout
    // would never get through them.
    QTest::newRow("narrower than one child") << 50 << 6;
}

void KitTest::flowRowWraps()
{
    QFETCH(int, width);
    QFETCH(int, rows);
    FlowRow row(12);
    row.setContentsMargins(20, 0, 20, 20);
    for (int i = 0; i < 6; ++i) {
        auto *child = new QWidget;
        child->setFixedSize(48, 48);
        row.addWidget(child);
    }
    // The gap applies between rows and the bottom margin once: two rows give 96 + 12 + 20 = 128.
    // The top margin is 0.
    QCOMPARE(row.heightForWidth(width), rows * 48 + (rows - 1) * 12 + 20);
    row.resize(width, row.heightForWidth(width));
    row.show();
    QSet<int> tops;
    // Children in the same row share a y, so the number of distinct values is the number of rows
    // really laid out, independent of the height formula.
    for (QWidget *child : row.findChildren<QWidget *>())
        tops.insert(child->y());
    QCOMPARE(tops.size(), rows);
}

QTEST_MAIN(KitTest)
#include "kit_test.moc"
