// What the keys do in the window: Enter and the arrows on buttons, Escape,
// Tab into edit boxes, Enter and Tab in the log, copying.
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include "tests/app/AppSupport.h"

namespace cardreader::test {
namespace {

// Counts clicks on the read and close buttons, to show whether a key pressed them.
class Keyboard : public WindowFixture {
protected:
    // The window must be active before any key is pressed, which is why it is shown first.
    void SetUp() override {
        ShowActive();
        QObject::connect(ui.readButton, &QPushButton::clicked, [this] { ++readClicks; });
        QObject::connect(ui.closeButton, &QPushButton::clicked, [this] { ++closeClicks; });
    }

    int readClicks = 0;
    int closeClicks = 0;
};

// Both Return and keypad Enter click the focused read button, and focus stays on it afterwards.
TEST_F(Keyboard, EnterAndKeypadEnterPressTheFocusedButton) {
    PressOnFocus(Qt::Key_Return);
    PressOnFocus(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(readClicks, 2);
    EXPECT_EQ(closeClicks, 0);
    // The read really ran, twice: no card, so separator and message each time.
    EXPECT_EQ(ui.log->toPlainText(),
              QStringLiteral("=============================\n找卡失败！\n=============================\n找卡失败！\n"));
    EXPECT_EQ(FocusName(), "Button1");
}

TEST_F(Keyboard, EnterOnCloseClosesTheWindowAndEndsTheProgram) {
    ui.closeButton->setFocus(Qt::TabFocusReason);
    // Qt only ends a running event loop when the last window closes.
    QTimer::singleShot(0, [] { PressOnFocus(Qt::Key_Return); });
    // Only reached when the window failed to end the loop.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QApplication::exit(99); });
    watchdog.start(30000);
    // Returns 0 only when the loop ended because the last window closed.
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(closeClicks, 1);
    EXPECT_FALSE(window.isVisible());
}

// Return in a line edit clicks neither button.
TEST_F(Keyboard, EnterInAnEditBoxPressesNothing) {
    ui.nameEdit->setFocus(Qt::TabFocusReason);
    PressOnFocus(Qt::Key_Return);
    EXPECT_EQ(readClicks + closeClicks, 0);
}

// Right and Down move to the next widget in tab order; Left and Up move to the previous one.
// Traced: the order runs Edit_yxqx, Button1, Memo1, Button2, then wraps to Edit_xm.
TEST_F(Keyboard, ArrowsOnButtonsWalkTheTabOrder) {
    struct Case {
        const char* from;
        int key;
        const char* to;
    };
    for (const Case& c : {Case{"Button1", Qt::Key_Right, "Memo1"}, Case{"Button1", Qt::Key_Down, "Memo1"},
                          Case{"Button1", Qt::Key_Left, "Edit_yxqx"}, Case{"Button1", Qt::Key_Up, "Edit_yxqx"},
                          Case{"Button2", Qt::Key_Right, "Edit_xm"}, Case{"Button2", Qt::Key_Down, "Edit_xm"},
                          Case{"Button2", Qt::Key_Left, "Memo1"}, Case{"Button2", Qt::Key_Up, "Memo1"}}) {
        window.findChild<QWidget*>(c.from)->setFocus(Qt::OtherFocusReason);
        PressOnFocus(c.key);
        // The key is printed in hex, the form Qt's key codes are listed in.
        EXPECT_EQ(FocusName(), c.to) << c.from << " key " << std::hex << c.key;
    }
    EXPECT_EQ(readClicks + closeClicks, 0);
}

// Escape neither closes the window, moves focus, clicks a button nor changes any text.
TEST_F(Keyboard, EscapeDoesNothingAnywhere) {
    ui.addressEdit->setText(QStringLiteral("住址"));
    for (QWidget* where : std::initializer_list<QWidget*>{ui.readButton, ui.closeButton, ui.addressEdit, ui.log}) {
        where->setFocus(Qt::OtherFocusReason);
        PressOnFocus(Qt::Key_Escape);
        EXPECT_TRUE(window.isVisible()) << where->objectName().toStdString();
        EXPECT_EQ(QApplication::focusWidget(), where) << where->objectName().toStdString();
    }
    EXPECT_EQ(readClicks + closeClicks, 0);
    EXPECT_EQ(ui.addressEdit->text(), QStringLiteral("住址"));
    EXPECT_TRUE(ui.log->toPlainText().isEmpty());
}

// Only a Tab or Backtab focus selects the whole text; mouse and other reasons leave the selection
// as it was.
TEST_F(Keyboard, EditBoxSelectsAllWhenEnteredByKeyboardOnly) {
    struct Case {
        Qt::FocusReason reason;
        bool selectsAll;
    };
    for (const Case& c : {Case{Qt::TabFocusReason, true}, Case{Qt::BacktabFocusReason, true},
                          Case{Qt::MouseFocusReason, false}, Case{Qt::OtherFocusReason, false}}) {
        // Focus leaves the box first, so each round is a real focus-in with that round's reason.
        ui.readButton->setFocus(Qt::OtherFocusReason);
        ui.addressEdit->setText(QStringLiteral("北京市朝阳区"));
        // A partial selection left from before is widened to all as well.
        ui.addressEdit->setSelection(1, 2);
        ui.addressEdit->setFocus(c.reason);
        EXPECT_EQ(ui.addressEdit->selectedText() == ui.addressEdit->text(), c.selectsAll) << c.reason;
    }
}

TEST_F(Keyboard, TabbingIntoABoxThenCopyingTakesItsWholeText) {
    ui.nameEdit->setText(QStringLiteral("陈思远"));
    ui.closeButton->setFocus(Qt::OtherFocusReason);
    // Tab from the close button wraps to the name box, whose whole text is then selected, so
    // Ctrl+C copies all of it.
    PressOnFocus(Qt::Key_Tab);
    ASSERT_EQ(FocusName(), "Edit_xm");
    EXPECT_EQ(ui.nameEdit->selectedText(), QStringLiteral("陈思远"));
    QGuiApplication::clipboard()->clear();
    PressOnFocus(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("陈思远"));
}

TEST_F(Keyboard, EnterStartsALineInTheLogAndTabLeavesIt) {
    ui.log->setFocus(Qt::TabFocusReason);
    // The event carries the text "a", so the log inserts it as if typed.
    QKeyEvent typed(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(ui.log, &typed);
    // In the log Return starts a new line and clicks nothing.
    PressOnFocus(Qt::Key_Return);
    EXPECT_EQ(ui.log->toPlainText(), QStringLiteral("a\n"));
    EXPECT_EQ(readClicks, 0);
    // Tab leaves the log for Button2 and inserts no tab character.
    PressOnFocus(Qt::Key_Tab);
    EXPECT_EQ(FocusName(), "Button2");
    EXPECT_EQ(ui.log->toPlainText(), QStringLiteral("a\n"));
}

}  // namespace
}  // namespace cardreader::test
