// The window as it opens: frame, caption, every control's place and size at
// the measured font, the controls' kinds and settings, and the tab order.
#include <climits>
#include <map>
#include <string>

#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

#include "app/Controls.h"
#include "app/Layout.h"
#include "tests/app/AppSupport.h"

namespace cardreader::test {
namespace {

using app::Corner;
using app::ScreenArea;
using app::Scaled;
using app::WindowCorner;

// Lets a test reach a caption label by its object name, since the eight labels have no member in
// ui.
QLabel* Label(const QWidget& window, const char* objectName) { return Find<QLabel>(window, objectName); }

// The table is checked against the design's own numbers, not only the window
// against the table: a row typed wrong there would otherwise move its control
// and every test would follow it.
TEST(DesignLayout, HoldsTheDesignsNumbersForEveryControlOnce) {
    // Mirrors DesignRect's five fields with a defaulted operator==, so a whole row is compared in
    // one EXPECT_EQ and the streamed name says which row differs.
    struct Row {
        std::string name;
        int left, top, width, height;
        bool operator==(const Row&) const = default;
    };
    // Keyed by name: emplace returns false for a name seen before, which catches duplicates, and
    // the lookups below do not depend on the table's order.
    std::map<std::string, Row> table;
    for (const app::DesignRect& r : app::DesignLayout)
        EXPECT_TRUE(table.emplace(r.name, Row{r.name, r.left, r.top, r.width, r.height}).second) << r.name;
    // Twenty rows here, together with the direct-child count in the geometry test, fix the window
    // at exactly twenty controls.
    EXPECT_EQ(table.size(), 20u);
    // A label, an edit box of each width, the one taller label, the log, the
    // photo box and a button, as drawn.
    for (const Row& drawn : {Row{"Memo1", 8, 8, 777, 89}, Row{"Label1", 16, 112, 103, 16},
                             Row{"Edit_xb", 128, 152, 49, 24}, Row{"Label6", 16, 296, 103, 23},
                             Row{"Edit_yxqx", 488, 312, 241, 24}, Row{"imgPhoto", 512, 112, 121, 145},
                             Row{"Button2", 208, 400, 75, 25}})
        EXPECT_EQ(table[drawn.name], drawn) << drawn.name;
    // The design's lengths are pixels at a text height of 13, and Scaled multiplies each one by
    // the measured height over this.
    EXPECT_EQ(app::DesignTextHeight, 13);
}

// Each case is length * textHeight / 13, rounded: 795 at 16 is 978.46, so 978; 25 at 16 is 30.77,
// so 31; 2 at 19 is 2.92, so 3, while 1 at 19 is 1.46, so 1. At 13 every length comes back
// unchanged.
TEST(Scaled, RoundsEachLengthToTheNearestPixel) {
    struct Case {
        int length, textHeight, expected;
    };
    // 795 at 10 is exactly 611.5 and is expected as 612, so a half rounds up.
    for (const Case& c : {Case{795, 13, 795}, Case{438, 13, 438}, Case{795, 16, 978}, Case{438, 16, 539},
                          Case{25, 16, 31}, Case{8, 16, 10}, Case{13, 16, 16}, Case{11, 16, 14}, Case{0, 16, 0},
                          Case{795, 10, 612}, Case{1, 19, 1}, Case{2, 19, 3}})
        EXPECT_EQ(Scaled(c.length, c.textHeight), c.expected) << c.length << " at " << c.textHeight;
}

// The window and ui members come from WindowFixture. This fixture only adds the measured text
// height that the expected geometry is derived from.
class WindowLayout : public WindowFixture {
protected:
    // Measured from the window's own font, so the expectations follow the platform's font metrics
    // instead of a fixed number.
    int TextHeight() const { return QFontMetrics(window.font()).height(); }
};

// Each of a control's four lengths is scaled on its own. For example, Button2's 208, 400, 75, 25
// at height 16 becomes 256, 492, 92, 31.
TEST_F(WindowLayout, EveryControlSitsWhereTheDesignPutsItScaledToTheFont) {
    const int h = TextHeight();
    for (const app::DesignRect& p : app::DesignLayout) {
        const auto* control = window.findChild<QWidget*>(p.name);
        // ASSERT ends the test on a missing control, because the lines after it dereference the
        // pointer.
        ASSERT_NE(control, nullptr) << p.name;
        EXPECT_EQ(control->parentWidget(), &window) << p.name;
        EXPECT_EQ(control->geometry(), QRect(Scaled(p.left, h), Scaled(p.top, h), Scaled(p.width, h), Scaled(p.height, h)))
            << p.name;
    }
    // Exactly these twenty controls: no helper widget of ours creeps in.
    EXPECT_EQ(window.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), std::size(app::DesignLayout));
}

// The client size is the design's 795 x 438, scaled. The corner 283, 146 is the one WindowCorner
// keeps when the frame fits the screen.
TEST_F(WindowLayout, ClientAreaPositionAndFrameAreFixed) {
    const int h = TextHeight();
    EXPECT_EQ(window.objectName(), "Form1");
    EXPECT_EQ(window.size(), QSize(Scaled(795, h), Scaled(438, h)));
    // Equal minimum and maximum sizes keep the user from resizing the window.
    EXPECT_EQ(window.minimumSize(), window.maximumSize());
    EXPECT_EQ(window.pos(), QPoint(283, 146));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Quorvel二代身份证读写例子"));

    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    // Closing this window ends the application.
    EXPECT_TRUE(window.testAttribute(Qt::WA_QuitOnClose));
    // The window's background takes the button face colour.
    EXPECT_EQ(window.palette().color(QPalette::Window), window.palette().color(QPalette::Button));
}

TEST_F(WindowLayout, FontsAreTheWindowFontAndTheScaledControlFont) {
    const int h = TextHeight();
    // The scale only holds if this is the font that was measured.
    EXPECT_EQ(window.font().pixelSize(), 11);
    EXPECT_EQ(ui.log->font().pixelSize(), 11);
    EXPECT_EQ(ui.readButton->font().pixelSize(), 11);
    // These four stand for the controls that carry the 13-pixel design font scaled. At height 16,
    // that font is 16 px.
    for (const QWidget* control : std::initializer_list<const QWidget*>{Label(window, "Label1"), Label(window, "Label6"),
                                                                        ui.nameEdit, ui.validityEdit})
        EXPECT_EQ(control->font().pixelSize(), Scaled(13, h)) << control->objectName().toStdString();
}

TEST_F(WindowLayout, LabelsCarryTheirCaptionsRightAlignedOnOpaqueBackground) {
    const std::pair<QLabel*, QString> labels[] = {
        {Label(window, "Label1"), QStringLiteral("姓名")},     {Label(window, "Label2"), QStringLiteral("性别")},
        {Label(window, "Label3"), QStringLiteral("民族")},     {Label(window, "Label4"), QStringLiteral("出生")},
        {Label(window, "Label5"), QStringLiteral("住址")},     {Label(window, "Label6"), QStringLiteral("公民身份号码")},
        {Label(window, "Label7"), QStringLiteral("签发机关")}, {Label(window, "Label8"), QStringLiteral("有效期限")},
    };
    for (const auto& [label, caption] : labels) {
        const std::string name = label->objectName().toStdString();
        EXPECT_EQ(label->text(), caption) << name;
        EXPECT_EQ(label->alignment(), Qt::AlignRight | Qt::AlignTop) << name;
        EXPECT_FALSE(label->wordWrap()) << name;
        EXPECT_TRUE(label->autoFillBackground()) << name;
        EXPECT_EQ(label->focusPolicy(), Qt::NoFocus) << name;
        // The whole caption fits: nothing is cut at the label's right edge.
        EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(caption), label->width()) << name;
    }
}

// Qt's default maximum length for a line edit is 32767, so INT_MAX shows that the limit was lifted
// on each of the eight boxes.
TEST_F(WindowLayout, BoxesStartEmptyAndEditBoxesHaveNoLengthLimit) {
    for (const QLineEdit* edit : {ui.nameEdit, ui.sexEdit, ui.nationEdit, ui.birthEdit, ui.addressEdit,
                                  ui.idNumberEdit, ui.authorityEdit, ui.validityEdit}) {
        EXPECT_TRUE(edit->text().isEmpty());
        EXPECT_EQ(edit->maxLength(), INT_MAX);
        EXPECT_FALSE(edit->isReadOnly());
        // Its text fits the box's height, or the font was scaled wrongly.
        EXPECT_LE(QFontMetrics(edit->font()).height(), edit->contentsRect().height()) << edit->objectName().toStdString();
    }
    EXPECT_TRUE(ui.log->toPlainText().isEmpty());
    EXPECT_FALSE(ui.log->isReadOnly());
    EXPECT_EQ(ui.log->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(ui.log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(ui.log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // Without this, Tab pressed in Memo1 would insert a tab character, and the walk in the
    // focus-order test would stop in the log.
    EXPECT_TRUE(ui.log->tabChangesFocus());
    // The photo box opens with no picture and never takes focus, which keeps it out of the tab
    // chain.
    EXPECT_TRUE(ui.photo->Picture().isNull());
    EXPECT_EQ(ui.photo->focusPolicy(), Qt::NoFocus);
}

// Both flags stay off for each button, so neither is marked as the button that Enter presses.
TEST_F(WindowLayout, ButtonsAreNeitherDefaultNorAutoDefault) {
    EXPECT_EQ(ui.readButton->text(), QStringLiteral("读证"));
    EXPECT_EQ(ui.closeButton->text(), QStringLiteral("关闭"));
    for (const QPushButton* button : {ui.readButton, ui.closeButton}) {
        EXPECT_FALSE(button->autoDefault());
        EXPECT_FALSE(button->isDefault());
    }
}

TEST_F(WindowLayout, FocusStartsOnReadAndTabWalksTheDesignOrder) {
    // The window must be shown and active before any widget can hold focus.
    ShowActive();
    // These are the eleven focusable controls. The labels and the photo box have NoFocus and so
    // are absent.
    const std::vector<std::string> order = {"Button1", "Memo1",   "Button2",     "Edit_xm",   "Edit_xb",  "Edit_mz",
                                            "Edit_cs", "Edit_zz", "Edit_gmsfhm", "Edit_qfjg", "Edit_yxqx"};
    // The first entry is where focus lands on showing, expected to be Button1.
    std::vector<std::string> forward{FocusName()};
    for (std::size_t i = 0; i < order.size(); ++i) {
        PressOnFocus(Qt::Key_Tab);
        forward.push_back(FocusName());
    }
    // After eleven presses the walk wraps back to Button1, so the chain is a closed cycle with
    // nothing else in it.
    std::vector<std::string> expected = order;
    expected.push_back("Button1");
    EXPECT_EQ(forward, expected);

    std::vector<std::string> backward;
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Shift is sent with Backtab, as a keyboard produces it. Starting again from Button1, the
        // first press lands on Edit_yxqx and the eleventh on Button1, which is the order reversed.
        PressOnFocus(Qt::Key_Backtab, Qt::ShiftModifier);
        backward.push_back(FocusName());
    }
    EXPECT_EQ(backward, std::vector<std::string>(order.rbegin(), order.rend()));
}

// The CJK-scaled window is 978 x 539 inside its frame; with a title bar and
// borders, a little more.
TEST(WindowCorner, StaysAtTheDesignCornerWhenItFitsAndMovesLeastOtherwise) {
    const struct {
        const char* screen;
        ScreenArea available;
        int frameWidth, frameHeight;
        Corner expected;
    } cases[] = {
        {"1280 x 800", {0, 0, 1280, 800}, 982, 566, {283, 146}},
        {"1280 x 800, fits exactly", {0, 0, 1280, 800}, 997, 654, {283, 146}},
        {"1280 x 800 under a 30 px panel", {0, 30, 1280, 770}, 982, 566, {283, 146}},
        {"1024 x 768", {0, 0, 1024, 768}, 982, 566, {42, 146}},
        {"1024 x 768 with a bottom panel", {0, 0, 1024, 728}, 982, 600, {42, 128}},
        {"800 x 600", {0, 0, 800, 600}, 982, 566, {0, 34}},
        {"800 x 600 under a 24 px panel", {0, 24, 800, 576}, 982, 566, {0, 34}},
        {"640 x 480, taller than the screen", {0, 0, 640, 480}, 982, 566, {0, 0}},
        {"second screen to the right", {1280, 0, 1024, 768}, 982, 566, {1280, 146}},
    };
    // Each coordinate of the result is the design value, first pulled back so the frame's far edge
    // stays inside the area, then raised to at least the area's near edge. At 1024 wide, min(283,
    // 1024 - 982) gives 42. At 800 wide, min(283, -182) is raised to 0. On the second screen,
    // max(1280, min(283, 1322)) gives 1280. A frame taller than the area gets the area's top.
    for (const auto& c : cases)
        EXPECT_EQ(WindowCorner(c.available, c.frameWidth, c.frameHeight), c.expected) << c.screen;
}

TEST_F(WindowLayout, ShownWindowLiesWithinTheScreen) {
    window.show();
    const QRect area = window.screen()->availableGeometry();
    // The frame geometry includes the title bar and borders, which exist only once the window is
    // shown, so it is read after show().
    const QRect frame = window.frameGeometry();
    const Corner expected = WindowCorner({area.left(), area.top(), area.width(), area.height()}, frame.width(),
                                         frame.height());
    EXPECT_EQ(frame.topLeft(), QPoint(expected.left, expected.top));
    // Showing the window moves it but must not change its client size.
    EXPECT_EQ(window.size(), QSize(Scaled(795, TextHeight()), Scaled(438, TextHeight())));
}

}  // namespace
}  // namespace cardreader::test
