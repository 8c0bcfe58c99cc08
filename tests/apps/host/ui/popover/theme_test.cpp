// The palette as drawn by the shared controls, the switch, the heading font and the glyph shapes.
#include <filesystem>

#include <QFontInfo>
#include <QHBoxLayout>
#include <QPainter>

#include <gtest/gtest.h>

#include "apps/host/ui/controls.hpp"
#include "apps/host/ui/glyphs.hpp"
#include "apps/host/ui/host_ui.hpp"
#include "apps/host/ui/theme.hpp"
#include "tests/apps/host/ui/popover/ui_test_support.hpp"

namespace velmor::hostui {
namespace {

using testing::describe;
using testing::near;
using testing::pixel;

// Qt cannot build a widget without a QApplication, so it is made before each test body; later
// calls return the same one. GlyphTest is an alias, so both suites share this set-up.
class ThemeTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::application(); }
};
using GlyphTest = ThemeTest;

// A surface-coloured panel holding one control, as the popover draws it.
struct Gallery {
    // Adding the control to the row layout makes the panel its parent, so the panel deletes it:
    // pass a control made with new, and do not use it after the gallery is gone.
    QWidget panel;
    explicit Gallery(QWidget* control) {
        testing::application();
        panel.setAutoFillBackground(true);
        QPalette palette = panel.palette();
        palette.setColor(QPalette::Window, Theme::surface);
        panel.setPalette(palette);
        auto* row = new QHBoxLayout(&panel);
        row->setContentsMargins(10, 10, 10, 10);
        row->addWidget(control);
        panel.resize(200, 70);
    }
    // A pixel inside the control's left end, clear of its text and corners.
    QColor sample(QWidget* control) {
        // Rendering comes before reading the geometry because the grab applies the pending layout;
        // the panel is never shown, so nothing else has placed the control by then. A control 44
        // pixels high is sampled 22 pixels below its top.
        const QImage image = testing::render(&panel);
        const QPoint at = control->geometry().topLeft() + QPoint(5, control->height() / 2);
        return pixel(image, at.x(), at.y());
    }
};

TEST_F(ThemeTest, PrimaryButtonOpacitiesBlendOverTheSurface) {
    auto* button = new PrimaryButton(QStringLiteral("Pair a device"));
    Gallery gallery(button);
    EXPECT_TRUE(near(gallery.sample(button), Theme::accent)) << describe(gallery.sample(button));
    button->setDown(true);
    // setDown changes the state without emitting pressed, so the signal is sent by hand to run
    // whatever is connected to it, as a real press would.
    Q_EMIT button->pressed();
    EXPECT_TRUE(near(gallery.sample(button), Theme::blend(Theme::accent, Theme::surface, 0.82)))
        << describe(gallery.sample(button));
    button->setEnabled(false);
    // Disabling replaces the pressed opacity and does not multiply with it: 0.45 is expected, not
    // 0.82 times 0.45, about 0.37.
    EXPECT_TRUE(near(gallery.sample(button), Theme::blend(Theme::accent, Theme::surface, 0.45)))
        << describe(gallery.sample(button));
    EXPECT_DOUBLE_EQ(button->drawnOpacity(), 0.45);
    EXPECT_EQ(button->sizeHint().height(), 44);
}

TEST_F(ThemeTest, SecondaryButtonOpacitiesBlendOverTheSurface) {
    auto* button = new SecondaryButton(QStringLiteral("Disconnect"));
    Gallery gallery(button);
    EXPECT_TRUE(near(gallery.sample(button), Theme::control)) << describe(gallery.sample(button));
    button->setDown(true);
    Q_EMIT button->pressed();
    EXPECT_TRUE(near(gallery.sample(button), Theme::blend(Theme::control, Theme::surface, 0.7)))
        << describe(gallery.sample(button));
    button->setEnabled(false);
    EXPECT_TRUE(near(gallery.sample(button), Theme::blend(Theme::control, Theme::surface, 0.45)));
    EXPECT_EQ(button->sizeHint().height(), 32);
}

TEST_F(ThemeTest, SwitchKnobSitsThreePixelsInsideEitherEnd) {
    auto* toggle = new SwitchToggle;
    Gallery gallery(toggle);
    std::vector<bool> asked;
    toggle->requested = [&](bool on) { asked.push_back(on); };
    // Draws the panel anew at each call, so the result follows the switch's current state. The
    // centre is 10 pixels right of knobX: x 13 when off, x 31 when on.
    auto knobCentre = [&] {
        const QImage image = testing::render(&gallery.panel);
        const QPoint origin = toggle->geometry().topLeft();
        return pixel(image, origin.x() + static_cast<int>(toggle->knobX()) + 10, origin.y() + 13);
    };
    // Samples the end the knob is away from: x 36 while the knob is centred at 13, x 8 while it is
    // centred at 31.
    auto trackEnd = [&](bool right) {
        const QImage image = testing::render(&gallery.panel);
        const QPoint origin = toggle->geometry().topLeft();
        return pixel(image, origin.x() + (right ? 36 : 8), origin.y() + 13);
    };
    EXPECT_DOUBLE_EQ(toggle->knobX(), 3);
    EXPECT_TRUE(near(knobCentre(), Theme::textMuted)) << describe(knobCentre());
    EXPECT_TRUE(near(trackEnd(true), Theme::control)) << describe(trackEnd(true));
    toggle->click();
    EXPECT_EQ(asked, std::vector<bool>{true});
    EXPECT_FALSE(toggle->isOn()) << "the switch shows what the model holds, not the press";
    // knobX is expected at its far end directly after this call, with no events pumped in between,
    // so a knob still sliding would fail here. The shared application sets VELMOR_REDUCE_MOTION to
    // 1 for the whole process.
    toggle->setOn(true);
    EXPECT_DOUBLE_EQ(toggle->knobX(), 21);
    EXPECT_TRUE(near(knobCentre(), Theme::onAccent)) << describe(knobCentre());
    EXPECT_TRUE(near(trackEnd(false), Theme::accent)) << describe(trackEnd(false));
}

TEST_F(ThemeTest, MenuRowShowsTitleMarkerAndValue) {
    bool pressed = false;
    auto* row = new MenuRow(QStringLiteral("Paired devices"), [&] { pressed = true; });
    Gallery gallery(row);
    // A height of 56 less two margins of 10 leaves the row its own 36, which puts its middle at
    // 18, the line sampled below.
    gallery.panel.resize(360, 56);
    row->setValue(QStringLiteral("3"));
    row->setMarker(QStringLiteral("Update available"));
    EXPECT_EQ(row->sizeHint().height(), 36);
    const QImage image = testing::render(&gallery.panel);
    // The marker dot follows the title.
    const QPoint origin = row->geometry().topLeft();
    // The middle of the dot: an inset of 10, the title's width, a gap of 6 and a radius of 3. A
    // title 90 pixels wide gives 109. The width has to be measured in the font the row draws with,
    // or the sample misses the dot.
    const int dotX = origin.x() + 10 + QFontMetrics(Theme::row()).horizontalAdvance(row->text()) + 6 + 3;
    EXPECT_TRUE(near(pixel(image, dotX, origin.y() + 18), Theme::accent, 20))
        << describe(pixel(image, dotX, origin.y() + 18));
    row->click();
    EXPECT_TRUE(pressed);
}

TEST_F(ThemeTest, SectionLabelIsCapitalisedAndHairlineIsOnePixel) {
    testing::application();
    SectionLabel label(QStringLiteral("Permissions"));
    EXPECT_EQ(label.text().toStdString(), "PERMISSIONS");
    Hairline line;
    line.resize(50, 1);
    EXPECT_EQ(line.sizeHint().height() <= 1 || line.height() == 1, true);
    EXPECT_TRUE(near(pixel(testing::render(&line), 25, 0), Theme::line));
}

TEST_F(ThemeTest, HeadingFontLoadsFromTheResource) {
    testing::application();
    ASSERT_TRUE(HeadingFont::isAvailable());
    EXPECT_TRUE(HeadingFont::resolves());
    // QFontInfo reports the font that was really matched, where QFont repeats the request, so a
    // fallback to another family shows up here.
    const QFontInfo title(Theme::title());
    EXPECT_EQ(title.family().toStdString(), "Space Grotesk");
    EXPECT_TRUE(title.bold());
    EXPECT_EQ(Theme::title().pixelSize(), 18);
}

TEST_F(GlyphTest, PointerVerticesFollowTheRectangle) {
    const double table[][2] = {{30, 22}, {30, 62}, {41, 52}, {49, 70}, {57, 66.5}, {49, 49}, {64, 49}};
    // Both rectangles are 100 high, so y is compared unscaled while x follows the width: the
    // vertex (57, 66.5) is expected at (114, 66.5) in the wider one.
    for (const QRectF rect : {QRectF(0, 0, 100, 100), QRectF(0, 0, 200, 100)}) {
        const QPainterPath path = GlyphShapes::pointer(rect);
        ASSERT_GE(path.elementCount(), 7);
        for (int i = 0; i < 7; ++i) {
            EXPECT_DOUBLE_EQ(path.elementAt(i).x, table[i][0] * rect.width() / 100) << i;
            EXPECT_DOUBLE_EQ(path.elementAt(i).y, table[i][1]) << i;
        }
        EXPECT_EQ(path.elementAt(path.elementCount() - 1).x, path.elementAt(0).x) << "the pointer is closed";
    }
}

TEST_F(GlyphTest, LineEndAndTickFollowTheirTables) {
    const QPainterPath line = GlyphShapes::velmorLine(QRectF(0, 0, 100, 100));
    ASSERT_EQ(line.elementCount(), 4);
    const double points[][2] = {{54, 70}, {58, 84}, {72, 86}, {76, 76}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR(line.elementAt(i).x, points[i][0], 1e-9);
        EXPECT_NEAR(line.elementAt(i).y, points[i][1], 1e-9);
    }
    // The centre scales with each side: 35.5 is 71 hundredths of the height of 50. The box is 12
    // both ways although the rectangle is not square, so the end is not stretched with it.
    const QRectF end = GlyphShapes::velmorEnd(QRectF(0, 0, 100, 50)).boundingRect();
    EXPECT_NEAR(end.center().x(), 76, 1e-9);
    EXPECT_NEAR(end.center().y(), 35.5, 1e-9);
    EXPECT_NEAR(end.width(), 12, 1e-9);
    EXPECT_NEAR(end.height(), 12, 1e-9);
    const QPainterPath tick = GlyphShapes::check(QRectF(0, 0, 16, 16));
    ASSERT_EQ(tick.elementCount(), 3);
    // A tolerance of 0.005 accepts exact thirds as well as the two decimals written here: 20/3 is
    // 0.0033 away from 6.67.
    EXPECT_NEAR(tick.elementAt(1).x, 6.67, 0.005);
    EXPECT_NEAR(tick.elementAt(1).y, 11.33, 0.005);
    const QPainterPath back = GlyphShapes::back(QRectF(0, 0, 24, 24));
    EXPECT_DOUBLE_EQ(back.elementAt(0).x, 15);
    EXPECT_DOUBLE_EQ(back.elementAt(1).x, 8);
    EXPECT_DOUBLE_EQ(back.elementAt(2).y, 19);
}

TEST_F(GlyphTest, MarkDotsAndChoicesDrawTheirColours) {
    testing::application();
    VelmorMark mark(40);
    const QImage drawn = testing::render(&mark);
    EXPECT_EQ(drawn.size(), QSize(40, 40));
    EXPECT_TRUE(near(pixel(drawn, 20, 4), Theme::accent)) << describe(pixel(drawn, 20, 4));
    // Alpha is read from the image itself because pixel() builds a QColor from the RGB value,
    // which drops it.
    EXPECT_EQ(qAlpha(drawn.pixel(0, 0)), 0) << "rounded corner of radius 9.2";
    // Scaled by 0.4, the left edge in the pointer's table runs down x 12 from y 8.8 to 24.8, so
    // this pixel lies just inside it. That close to an edge the colour may be mixed, hence the
    // tolerance of 40.
    EXPECT_TRUE(near(pixel(drawn, 13, 12), Theme::onAccent, 40))
        << "the pointer: " << describe(pixel(drawn, 13, 12));

    StatusDot dot(true);
    EXPECT_TRUE(near(pixel(testing::render(&dot), 4, 4), Theme::accent));
    dot.setOn(false);
    const QImage off = testing::render(&dot);
    EXPECT_EQ(qAlpha(off.pixel(4, 4)), 0) << "an empty ring when off";
    EXPECT_GT(qAlpha(off.pixel(0, 4)), 0);

    ChoiceGlyph choice(true);
    EXPECT_TRUE(near(pixel(testing::render(&choice), 9, 9), Theme::accent));
    choice.setSelected(false);
    EXPECT_EQ(qAlpha(testing::render(&choice).pixel(9, 9)), 0);
}

// An explicit preference wins over the theme name; 'default' defers to the name, where "dark"
// counts in either letter case; a missing or unknown preference gives dark. The single quotes are
// part of the strings schemeFrom has to take.
TEST(ThemeSchemeTest, TheDesktopsPreferenceChoosesLightOrDark) {
    using Theme::Scheme;
    struct Case {
        std::optional<std::string> colorScheme;
        std::optional<std::string> gtkTheme;
        Scheme expected;
    };
    const Case cases[] = {
        {"'prefer-dark'", "'Adwaita'", Scheme::dark},
        {"'prefer-light'", std::nullopt, Scheme::light},
        {"'default'", "'Adwaita'", Scheme::light},
        {"'default'", "'Adwaita-dark'", Scheme::dark},
        {"'default'", "'Yaru-Dark'", Scheme::dark},
        {"'default'", std::nullopt, Scheme::light},
        {std::nullopt, "'Adwaita'", Scheme::dark},  // no setting to follow: the dark palette
        {"'something-new'", "'Adwaita'", Scheme::dark},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Theme::schemeFrom(c.colorScheme, c.gtkTheme), c.expected)
            << c.colorScheme.value_or("none") << " " << c.gtkTheme.value_or("none");
    }
}

TEST(ThemeSchemeTest, QtsOwnControlsTakeThePalettesColours) {
    testing::application();
    // use() switches colours that the whole process shares, and qtPalette() follows the current
    // ones, so each palette is taken right after its switch. The light one is checked after the
    // move to dark, which shows it is a copy. The test leaves dark in force.
    Theme::use(Theme::light);
    const QPalette light = Theme::qtPalette();
    EXPECT_EQ(Theme::surface, Theme::light.surface);
    Theme::use(Theme::dark);
    const QPalette dark = Theme::qtPalette();
    // Scroll bars, menus and text fields draw from these: never the light default on the dark panel.
    EXPECT_EQ(dark.color(QPalette::Window), Theme::dark.surface);
    EXPECT_EQ(dark.color(QPalette::Button), Theme::dark.control);
    EXPECT_EQ(dark.color(QPalette::Base), Theme::dark.surface);
    EXPECT_EQ(light.color(QPalette::Window), Theme::light.surface);
    EXPECT_EQ(light.color(QPalette::Text), Theme::light.text);
    EXPECT_EQ(Theme::surface, Theme::dark.surface);
}

TEST(AppIconTest, InstalledWhereTheDesktopLooksAndLeftAloneWhenTheSame) {
    testing::application();
    const auto home = std::filesystem::path(::testing::TempDir()) / "velmor-icon-home";
    // A folder left by an aborted run could already hold the icon, and the first install would
    // then prove nothing.
    std::filesystem::remove_all(home);
    installAppIcon(home);
    const auto file = home / "icons" / "hicolor" / "128x128" / "apps" / "velmor-host.png";
    const QImage icon(QString::fromStdString(file.string()));
    // A missing or unreadable file gives a null image of size 0 by 0, so this also checks that the
    // file was written.
    EXPECT_EQ(icon.size(), QSize(128, 128));
    const auto written = std::filesystem::last_write_time(file);
    // With the time stamp moved back an hour, any rewrite shows; two writes close together could
    // otherwise carry the same time.
    std::filesystem::last_write_time(file, written - std::chrono::hours(1));
    installAppIcon(home);
    EXPECT_EQ(std::filesystem::last_write_time(file), written - std::chrono::hours(1));
    std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace velmor::hostui
