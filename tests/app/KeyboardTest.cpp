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

class Keyboard : public FormFixture {
protected:
    void SetUp() override {
        ShowActive();
        QObject::connect(form.Button1, &QPushButton::clicked, [this] { ++readClicks; });
        QObject::connect(form.Button2, &QPushButton::clicked, [this] { ++closeClicks; });
    }

    int readClicks = 0;
    int closeClicks = 0;
};

TEST_F(Keyboard, EnterAndKeypadEnterPressTheFocusedButton) {
    PressOnFocus(Qt::Key_Return);
    PressOnFocus(Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(readClicks, 2);
    EXPECT_EQ(closeClicks, 0);
    // The read really ran, twice: no card, so separator and message each time.
    EXPECT_EQ(form.Memo1->toPlainText(),
              QStringLiteral("=============================\n找卡失败！\n=============================\n找卡失败！\n"));
    EXPECT_EQ(FocusName(), "Button1");
}

TEST_F(Keyboard, EnterOnCloseClosesTheWindowAndEndsTheProgram) {
    form.Button2->setFocus(Qt::TabFocusReason);
    // Qt only ends a running event loop when the last window closes.
    QTimer::singleShot(0, [] { PressOnFocus(Qt::Key_Return); });
    // Only reached when the window failed to end the loop.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QApplication::exit(99); });
    watchdog.start(30000);
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(closeClicks, 1);
    EXPECT_FALSE(form.isVisible());
}

TEST_F(Keyboard, EnterInAnEditBoxPressesNothing) {
    form.Edit_xm->setFocus(Qt::TabFocusReason);
    PressOnFocus(Qt::Key_Return);
    EXPECT_EQ(readClicks + closeClicks, 0);
}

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
        form.findChild<QWidget*>(c.from)->setFocus(Qt::OtherFocusReason);
        PressOnFocus(c.key);
        EXPECT_EQ(FocusName(), c.to) << c.from << " key " << std::hex << c.key;
    }
    EXPECT_EQ(readClicks + closeClicks, 0);
}

TEST_F(Keyboard, EscapeDoesNothingAnywhere) {
    form.Edit_zz->setText(QStringLiteral("住址"));
    for (QWidget* where : std::initializer_list<QWidget*>{form.Button1, form.Button2, form.Edit_zz, form.Memo1}) {
        where->setFocus(Qt::OtherFocusReason);
        PressOnFocus(Qt::Key_Escape);
        EXPECT_TRUE(form.isVisible()) << where->objectName().toStdString();
        EXPECT_EQ(QApplication::focusWidget(), where) << where->objectName().toStdString();
    }
    EXPECT_EQ(readClicks + closeClicks, 0);
    EXPECT_EQ(form.Edit_zz->text(), QStringLiteral("住址"));
    EXPECT_TRUE(form.Memo1->toPlainText().isEmpty());
}

TEST_F(Keyboard, EditBoxSelectsAllWhenEnteredByKeyboardOnly) {
    struct Case {
        Qt::FocusReason reason;
        bool selectsAll;
    };
    for (const Case& c : {Case{Qt::TabFocusReason, true}, Case{Qt::BacktabFocusReason, true},
                          Case{Qt::MouseFocusReason, false}, Case{Qt::OtherFocusReason, false}}) {
        form.Button1->setFocus(Qt::OtherFocusReason);
        form.Edit_zz->setText(QStringLiteral("北京市朝阳区"));
        // A partial selection left from before is widened to all as well.
        form.Edit_zz->setSelection(1, 2);
        form.Edit_zz->setFocus(c.reason);
        EXPECT_EQ(form.Edit_zz->selectedText() == form.Edit_zz->text(), c.selectsAll) << c.reason;
    }
}

TEST_F(Keyboard, TabbingIntoABoxThenCopyingTakesItsWholeText) {
    form.Edit_xm->setText(QStringLiteral("陈思远"));
    form.Button2->setFocus(Qt::OtherFocusReason);
    PressOnFocus(Qt::Key_Tab);
    ASSERT_EQ(FocusName(), "Edit_xm");
    EXPECT_EQ(form.Edit_xm->selectedText(), QStringLiteral("陈思远"));
    QGuiApplication::clipboard()->clear();
    PressOnFocus(Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("陈思远"));
}

TEST_F(Keyboard, EnterStartsALineInTheLogAndTabLeavesIt) {
    form.Memo1->setFocus(Qt::TabFocusReason);
    QKeyEvent typed(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QApplication::sendEvent(form.Memo1, &typed);
    PressOnFocus(Qt::Key_Return);
    EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("a\n"));
    EXPECT_EQ(readClicks, 0);
    PressOnFocus(Qt::Key_Tab);
    EXPECT_EQ(FocusName(), "Button2");
    EXPECT_EQ(form.Memo1->toPlainText(), QStringLiteral("a\n"));
}

}  // namespace
}  // namespace cardreader::test
