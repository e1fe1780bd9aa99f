// Shared by the window's tests: one QApplication per test program, a reader
// that hands out a chosen card, and keyboard input sent like the real thing.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

#include "app/Controls.h"
#include "app/MainWindow.h"
#include "reading/Devices.h"
#include "reading/ReaderSession.h"
#include "support/CardBlock.h"

// Failures show the text rather than its UTF-16 units.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace cardreader::test {

class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char name[] = "cardreader-test";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { app_.reset(); }

private:
    std::unique_ptr<QApplication> app_;
};

inline ::testing::Environment* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Answers find, select and read with success, and the read with `block`.
class FakeReader : public Reader {
public:
    explicit FakeReader(const CardBlock& block = {}) : block_(block) {}

    int StartFindIDCard(int, unsigned char*, int) override { return findResult; }
    int SelectIDCard(int, unsigned char*, int) override { return ReaderSuccess; }
    int ReadBaseMsg(int, unsigned char* text, unsigned int* textLen, unsigned char*, unsigned int* photoLen,
                    int) override {
        std::copy(block_.bytes.begin(), block_.bytes.end(), text);
        *textLen = static_cast<unsigned int>(block_.bytes.size());
        *photoLen = 0;
        return ReaderSuccess;
    }

    int findResult = FindCardFound;

private:
    CardBlock block_;
};

class NoPhoto : public PhotoStage {
public:
    PhotoOutcome Run(std::span<const std::uint8_t>, std::string_view, std::string_view, CardView&) override {
        return {};
    }
};

// Activation goes through the window system's queue; counted, not timed.
inline void WaitUntilActive(QWidget& window) {
    for (int i = 0; i < 100 && !window.isActiveWindow(); ++i) QApplication::processEvents();
}

// A control of the window by its object name, the name the end-to-end tests
// and accessibility tools see. Found as a QWidget and cast by C++: the
// window's own controls have no Q_OBJECT, which findChild asks of its type
// from Qt 6.8 on.
template <class Control>
Control* Find(const QWidget& window, const char* objectName) {
    auto* control = dynamic_cast<Control*>(
        window.findChild<QWidget*>(QString::fromLatin1(objectName), Qt::FindDirectChildrenOnly));
    if (control == nullptr) throw std::logic_error(std::string("the window has no control ") + objectName);
    return control;
}

// The controls the tests touch, found the way those tools find them.
struct WindowControls {
    explicit WindowControls(const QWidget& window)
        : readButton(Find<QPushButton>(window, "Button1")),
          log(Find<QPlainTextEdit>(window, "Memo1")),
          closeButton(Find<QPushButton>(window, "Button2")),
          nameEdit(Find<QLineEdit>(window, "Edit_xm")),
          sexEdit(Find<QLineEdit>(window, "Edit_xb")),
          nationEdit(Find<QLineEdit>(window, "Edit_mz")),
          birthEdit(Find<QLineEdit>(window, "Edit_cs")),
          addressEdit(Find<QLineEdit>(window, "Edit_zz")),
          idNumberEdit(Find<QLineEdit>(window, "Edit_gmsfhm")),
          authorityEdit(Find<QLineEdit>(window, "Edit_qfjg")),
          validityEdit(Find<QLineEdit>(window, "Edit_yxqx")),
          photo(Find<app::PhotoBox>(window, "imgPhoto")) {}

    QPushButton* readButton;
    QPlainTextEdit* log;
    QPushButton* closeButton;
    QLineEdit* nameEdit;
    QLineEdit* sexEdit;
    QLineEdit* nationEdit;
    QLineEdit* birthEdit;
    QLineEdit* addressEdit;
    QLineEdit* idNumberEdit;
    QLineEdit* authorityEdit;
    QLineEdit* validityEdit;
    app::PhotoBox* photo;

    // In the order the window shows them, top to bottom.
    std::vector<QLineEdit*> Edits() const {
        return {nameEdit, sexEdit, nationEdit, birthEdit, addressEdit, idNumberEdit, authorityEdit, validityEdit};
    }
};

// A window over a reader that, unless told otherwise, reports no card.
struct WindowFixture : ::testing::Test {
    WindowFixture() { reader.findResult = FindNoCard; }

    // Shown and active, so focus and key handling behave as on a desktop.
    void ShowActive() {
        window.show();
        window.activateWindow();
        WaitUntilActive(window);
        ASSERT_TRUE(window.isActiveWindow());
    }

    FakeReader reader;
    NoPhoto photo;
    ReaderSession session{reader, &photo, [](std::chrono::milliseconds) {}};
    app::MainWindow window{session};
    WindowControls ui{window};
};

// Through QApplication, so an ignored key travels on to the parent as typed keys do.
inline void Press(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    ASSERT_NE(target, nullptr);
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(target, &release);
}

inline void PressOnFocus(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    Press(QApplication::focusWidget(), key, modifiers);
}

inline std::string FocusName() {
    const QWidget* focus = QApplication::focusWidget();
    return focus != nullptr ? focus->objectName().toStdString() : std::string("(none)");
}

}  // namespace cardreader::test
