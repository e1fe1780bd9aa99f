// The window as it opens: frame, caption, every control's place and size at
// the measured font, the controls' kinds and settings, and the tab order.
#include <climits>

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

struct Placed {
    const char* name;
    int left, top, width, height;
};

// As drawn, at a window-font text height of 13 pixels.
constexpr Placed Design[] = {
    {"Memo1", 8, 8, 777, 89},          {"Label1", 16, 112, 103, 16},     {"Edit_xm", 128, 104, 257, 24},
    {"Label2", 16, 160, 103, 16},      {"Edit_xb", 128, 152, 49, 24},    {"Label3", 192, 152, 41, 16},
    {"Edit_mz", 240, 152, 145, 24},    {"Label4", 16, 208, 103, 16},     {"Edit_cs", 128, 200, 257, 24},
    {"Label5", 16, 248, 103, 16},      {"Edit_zz", 128, 248, 257, 24},   {"Label6", 16, 296, 103, 23},
    {"Edit_gmsfhm", 128, 296, 257, 24}, {"Label7", 408, 272, 73, 16},     {"Edit_qfjg", 488, 272, 241, 24},
    {"Label8", 408, 320, 73, 16},      {"Edit_yxqx", 488, 312, 241, 24}, {"imgPhoto", 512, 112, 121, 145},
    {"Button1", 64, 400, 75, 25},      {"Button2", 208, 400, 75, 25},
};

TEST(Scaled, RoundsEachLengthToTheNearestPixel) {
    struct Case {
        int length, textHeight, expected;
    };
    for (const Case& c : {Case{795, 13, 795}, Case{438, 13, 438}, Case{795, 16, 978}, Case{438, 16, 539},
                          Case{25, 16, 31}, Case{8, 16, 10}, Case{13, 16, 16}, Case{11, 16, 14}, Case{0, 16, 0},
                          Case{795, 10, 612}, Case{1, 19, 1}, Case{2, 19, 3}})
        EXPECT_EQ(Scaled(c.length, c.textHeight), c.expected) << c.length << " at " << c.textHeight;
}

class WindowLayout : public FormFixture {
protected:
    int TextHeight() const { return QFontMetrics(form.font()).height(); }
};

TEST_F(WindowLayout, EveryControlSitsWhereTheDesignPutsItScaledToTheFont) {
    const int h = TextHeight();
    for (const Placed& p : Design) {
        const auto* control = form.findChild<QWidget*>(p.name);
        ASSERT_NE(control, nullptr) << p.name;
        EXPECT_EQ(control->parentWidget(), &form) << p.name;
        EXPECT_EQ(control->geometry(), QRect(Scaled(p.left, h), Scaled(p.top, h), Scaled(p.width, h), Scaled(p.height, h)))
            << p.name;
    }
    // Exactly these twenty controls: no helper widget of ours creeps in.
    EXPECT_EQ(form.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly).size(), std::size(Design));
}

TEST_F(WindowLayout, ClientAreaPositionAndFrameAreFixed) {
    const int h = TextHeight();
    EXPECT_EQ(form.objectName(), "Form1");
    EXPECT_EQ(form.size(), QSize(Scaled(795, h), Scaled(438, h)));
    EXPECT_EQ(form.minimumSize(), form.maximumSize());
    EXPECT_EQ(form.pos(), QPoint(283, 146));
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Quorvel二代身份证读写例子"));

    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(form.testAttribute(Qt::WA_QuitOnClose));
    EXPECT_EQ(form.palette().color(QPalette::Window), form.palette().color(QPalette::Button));
}

TEST_F(WindowLayout, FontsAreTheWindowFontAndTheScaledControlFont) {
    const int h = TextHeight();
    // The scale only holds if this is the font that was measured.
    EXPECT_EQ(form.font().pixelSize(), 11);
    EXPECT_EQ(form.Memo1->font().pixelSize(), 11);
    EXPECT_EQ(form.Button1->font().pixelSize(), 11);
    for (const QWidget* control : std::initializer_list<const QWidget*>{form.Label1, form.Label6, form.Edit_xm,
                                                                        form.Edit_yxqx})
        EXPECT_EQ(control->font().pixelSize(), Scaled(13, h)) << control->objectName().toStdString();
}

TEST_F(WindowLayout, LabelsCarryTheirCaptionsRightAlignedOnOpaqueBackground) {
    const std::pair<QLabel*, QString> labels[] = {
        {form.Label1, QStringLiteral("姓名")},     {form.Label2, QStringLiteral("性别")},
        {form.Label3, QStringLiteral("民族")},     {form.Label4, QStringLiteral("出生")},
        {form.Label5, QStringLiteral("住址")},     {form.Label6, QStringLiteral("公民身份号码")},
        {form.Label7, QStringLiteral("签发机关")}, {form.Label8, QStringLiteral("有效期限")},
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

TEST_F(WindowLayout, BoxesStartEmptyAndEditBoxesHaveNoLengthLimit) {
    for (const QLineEdit* edit : {form.Edit_xm, form.Edit_xb, form.Edit_mz, form.Edit_cs, form.Edit_zz,
                                  form.Edit_gmsfhm, form.Edit_qfjg, form.Edit_yxqx}) {
        EXPECT_TRUE(edit->text().isEmpty());
        EXPECT_EQ(edit->maxLength(), INT_MAX);
        EXPECT_FALSE(edit->isReadOnly());
        // Its text fits the box's height, or the font was scaled wrongly.
        EXPECT_LE(QFontMetrics(edit->font()).height(), edit->contentsRect().height()) << edit->objectName().toStdString();
    }
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
    EXPECT_FALSE(form.Memo1->isReadOnly());
    EXPECT_EQ(form.Memo1->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    EXPECT_EQ(form.Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(form.Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_TRUE(form.Memo1->tabChangesFocus());
    EXPECT_TRUE(form.imgPhoto->Picture().isNull());
    EXPECT_EQ(form.imgPhoto->focusPolicy(), Qt::NoFocus);
}

TEST_F(WindowLayout, ButtonsAreNeitherDefaultNorAutoDefault) {
    EXPECT_EQ(form.Button1->text(), QStringLiteral("读证"));
    EXPECT_EQ(form.Button2->text(), QStringLiteral("关闭"));
    for (const QPushButton* button : {form.Button1, form.Button2}) {
        EXPECT_FALSE(button->autoDefault());
        EXPECT_FALSE(button->isDefault());
    }
}

TEST_F(WindowLayout, FocusStartsOnReadAndTabWalksTheDesignOrder) {
    ShowActive();
    const std::vector<std::string> order = {"Button1", "Memo1",   "Button2",     "Edit_xm",   "Edit_xb",  "Edit_mz",
                                            "Edit_cs", "Edit_zz", "Edit_gmsfhm", "Edit_qfjg", "Edit_yxqx"};
    std::vector<std::string> forward{FocusName()};
    for (std::size_t i = 0; i < order.size(); ++i) {
        PressOnFocus(Qt::Key_Tab);
        forward.push_back(FocusName());
    }
    std::vector<std::string> expected = order;
    expected.push_back("Button1");
    EXPECT_EQ(forward, expected);

    std::vector<std::string> backward;
    for (std::size_t i = 0; i < order.size(); ++i) {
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
    for (const auto& c : cases)
        EXPECT_EQ(WindowCorner(c.available, c.frameWidth, c.frameHeight), c.expected) << c.screen;
}

TEST_F(WindowLayout, ShownWindowLiesWithinTheScreen) {
    form.show();
    const QRect area = form.screen()->availableGeometry();
    const QRect frame = form.frameGeometry();
    const Corner expected = WindowCorner({area.left(), area.top(), area.width(), area.height()}, frame.width(),
                                         frame.height());
    EXPECT_EQ(frame.topLeft(), QPoint(expected.left, expected.top));
    EXPECT_EQ(form.size(), QSize(Scaled(795, TextHeight()), Scaled(438, TextHeight())));
}

}  // namespace
}  // namespace cardreader::test
