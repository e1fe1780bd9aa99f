// The error box: its title and text rules, and what the operator sees when a
// read ends in an error.
#include <stdexcept>

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "app/ErrorReport.h"
#include "carddata/CardText.h"
#include "carddata/Error.h"
#include "tests/app/AppSupport.h"

namespace cardreader::test {
namespace {

using namespace std::string_literals;
using app::ErrorBoxText;
using app::ProgramTitle;

// Traced: "CardReader.v2.exe" is cut at the first dot to "CardReader", then lowered after the
// first character to "Cardreader". ".hidden" is cut to nothing. The first character keeps its case
// ("cardReader" becomes "cardreader"). The name is read as UTF-8 and lowered by Unicode rules, so
// "ÉCRAN" becomes "Écran".
TEST(ProgramTitle, CutsAtTheFirstDotAndLowersAllButTheFirstCharacter) {
    const std::pair<std::string, QString> cases[] = {
        {"cardreader", "cardreader"},
        {"CardReader.v2", "Cardreader"},
        {"CardReader.v2.exe", "Cardreader"},
        {"CARDREADER", "Cardreader"},
        {"cardReader", "cardreader"},
        {"X", "X"},
        {".hidden", ""},
        {"", ""},
        {"读卡器Tool.bin", QStringLiteral("读卡器tool")},
        {"ÉCRAN", QStringLiteral("Écran")},
    };
    for (const auto& [file, title] : cases) EXPECT_EQ(ProgramTitle(file), title) << file;
}

// The rule is on character order. ':' and '/' sort above '.', and so do digits, letters and
// Chinese text, so these get a full stop. '.', space, '!', '\'', ')', ',' and '-' sort at or below
// '.', so they are left alone, and an empty message stays empty.
TEST(ErrorBoxText, AddsAFullStopAfterCharactersSortingAboveDot) {
    const std::pair<std::string, QString> cases[] = {
        {"'ab' is not a valid integer value", "'ab' is not a valid integer value."},
        {"Cannot open file /opt/reader/Picture.bmp", "Cannot open file /opt/reader/Picture.bmp."},
        {"JPEG error #42", "JPEG error #42."},
        {"ends in a slash/", "ends in a slash/."},
        {"ends in a colon:", "ends in a colon:."},
        {"Cannot open file /tmp/110105陈思远", QStringLiteral("Cannot open file /tmp/110105陈思远.")},
        {"already a sentence.", "already a sentence."},
        {"trailing space ", "trailing space "},
        {"shouted!", "shouted!"},
        {"quoted '", "quoted '"},
        {"closed )", "closed )"},
        {"listed ,", "listed ,"},
        {"dashed -", "dashed -"},
        {"", ""},
    };
    for (const auto& [message, text] : cases) EXPECT_EQ(ErrorBoxText(message), text) << message;
}

// The s suffix keeps the embedded zeros in the std::string. Traced: "value\0\0" loses both zeros,
// ends in 'e' and so gains a full stop, while a lone zero leaves an empty text.
TEST(ErrorBoxText, ShowsTheWholeMessageWithoutItsZeros) {
    // Zeros are dropped before the full-stop rule looks at the last character.
    const std::pair<std::string, QString> cases[] = {
        {"'\0\0' is not a valid integer value"s, "'' is not a valid integer value."},
        {"'\0' is not a valid integer value"s, "'' is not a valid integer value."},
        {"ends in a dot.\0"s, "ends in a dot."},
        {"value\0\0"s, "value."},
        {"\0"s, ""},
    };
    // The size tells apart cases that print alike once their zeros are not visible.
    for (const auto& [message, text] : cases) EXPECT_EQ(ErrorBoxText(message), text) << message.size();
}

// What the modal box showed while it was up, and what Ctrl+C left on the clipboard.
struct SeenBox {
    // Defaults that differ from what the tests expect, so a box that never showed fails every
    // check rather than passing by chance.
    bool shown = false;
    QString title, text, clipboard;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    qsizetype buttonCount = 0;
    Qt::WindowModality modality = Qt::NonModal;
};

// Answers the next modal box from inside its own event loop, as the operator would.
class BoxAnswerer {
public:
    // The zero-delay single shot fires in the next event loop to run, which is the modal box's own
    // loop. The lambda therefore runs while the box is up. seen is captured by reference and must
    // outlive the answerer.
    explicit BoxAnswerer(SeenBox& seen) {
        QObject::connect(&timer_, &QTimer::timeout, [&seen] {
            QWidget* modal = QApplication::activeModalWidget();
            // Null when nothing modal is up or the modal widget is not a message box. Then nothing
            // is recorded.
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box != nullptr) {
                seen.shown = true;
                seen.title = box->windowTitle();
                seen.text = box->text();
                seen.icon = box->icon();
                seen.buttons = box->standardButtons();
                seen.buttonCount = box->buttons().size();
                seen.modality = box->windowModality();
                // Cleared first, so a Ctrl+C that copies nothing shows as empty rather than as
                // text left from before.
                QGuiApplication::clipboard()->clear();
                // The box copies its title, text and buttons in the dashed form checked in the
                // first read test.
                Press(box, Qt::Key_C, Qt::ControlModifier);
                seen.clipboard = QGuiApplication::clipboard()->text();
                // Clicking OK closes the box and ends its event loop, so control returns to the
                // code that raised it.
                if (QAbstractButton* ok = box->button(QMessageBox::Ok)) ok->click();
            }
            // Never leave a test hanging in a box nobody answers.
            if (QWidget* still = QApplication::activeModalWidget()) still->close();
        });
        timer_.setSingleShot(true);
        timer_.start(0);
    }

private:
    // Owned by the answerer. If no event loop runs before the answerer is destroyed, the timer
    // never fires.
    QTimer timer_;
};

// The sample card, its nation code "ab", which is no number.
CardBlock BadNationCard() { return CardBlock::Sample().Set(NationField, u"ab"); }

// Members are built in declaration order, and each of session, window and ui takes an earlier one,
// so the order must stay. The session's duration callback does nothing.
class ReadError : public ::testing::Test {
protected:
    FakeReader reader{BadNationCard()};
    NoPhoto photo;
    ReaderSession session{reader, &photo, [](std::chrono::milliseconds) {}};
    app::MainWindow window{session};
    WindowControls ui{window};

    // Keys sent to the focus widget only act as the operator's would once the window is active.
    void ShowActive() {
        window.show();
        window.activateWindow();
        WaitUntilActive(window);
        ASSERT_TRUE(window.isActiveWindow());
    }
};

TEST_F(ReadError, BadNationCodeShowsTheBoxAndKeepsWhatWasShown) {
    ShowActive();
    // Every box gets a distinct earlier text, so the test can see which ones the failed read
    // overwrote.
    const std::vector<QLineEdit*> boxes = ui.Edits();
    for (QLineEdit* box : boxes) box->setText("earlier " + box->objectName());
    ui.log->setPlainText(QStringLiteral("typed\n"));
    ASSERT_EQ(FocusName(), "Button1");

    SeenBox seen;
    BoxAnswerer answer(seen);
    // Focus is on the read button, so Return starts the read. The answerer records and closes the
    // box from inside it.
    PressOnFocus(Qt::Key_Return);
    // Waits for the window to be active again once the box has closed.
    WaitUntilActive(window);

    ASSERT_TRUE(seen.shown);
    EXPECT_EQ(seen.text, QStringLiteral("'ab' is not a valid integer value."));
    // The title is ProgramTitle applied to the test program's file name.
    EXPECT_EQ(seen.title, QStringLiteral("Errorreporttest"));
    EXPECT_EQ(seen.icon, QMessageBox::Critical);
    EXPECT_EQ(seen.buttons, QMessageBox::Ok);
    EXPECT_EQ(seen.buttonCount, 1);
    EXPECT_EQ(seen.modality, Qt::ApplicationModal);
    EXPECT_EQ(seen.clipboard, QStringLiteral("---------------------------\n"
                                             "Errorreporttest\n"
                                             "---------------------------\n"
                                             "'ab' is not a valid integer value.\n"
                                             "---------------------------\n"
                                             "OK   \n"
                                             "---------------------------\n"));

    // Name and sex were written before the nation code failed; boxes later in Edits() keep their
    // earlier text, which the subspan(2) below relies on.
    EXPECT_EQ(ui.nameEdit->text(), QStringLiteral("张三"));
    EXPECT_EQ(ui.sexEdit->text(), QStringLiteral("男"));
    for (QLineEdit* box : std::span(boxes).subspan(2))
        EXPECT_EQ(box->text(), "earlier " + box->objectName()) << box->objectName().toStdString();
    // The raw line runs up to the zeros after the last field.
    const QString raw = QStringLiteral("张三") + QString(13, u' ') + QStringLiteral("1ab19900101北京市东城区 测试路1号") +
                        QString(23, u' ') + QStringLiteral("11010119900101001X北京市公安局东城分局") + QString(5, u' ') +
                        QStringLiteral("2010010120200101");
    // The separator and the raw field text still reach the log, after what the operator typed.
    EXPECT_EQ(ui.log->toPlainText(), "typed\n=============================\n" + raw);
    EXPECT_EQ(FocusName(), "Button1");
    EXPECT_TRUE(window.isVisible());
}

// A photo stage that fails the way a disk or a library might.
class FailingPhoto : public PhotoStage {
public:
    explicit FailingPhoto(std::function<void()> fail) : fail_(std::move(fail)) {}
    // fail_ runs before the return, so whatever it throws leaves Run and reaches the window's
    // error handling.
    PhotoOutcome Run(std::span<const std::uint8_t>, std::string_view, std::string_view, CardView&) override {
        fail_();
        return {};
    }

private:
    std::function<void()> fail_;
};

// Each throw is a different kind: our Error, whose zeros are dropped ("a\0b" shows "ab."), a
// standard exception, and an int, which shows "Unknown error.". In every case focus returns to the
// address box, and the texts shown before the photo stage stay.
TEST(ErrorReport, AnyErrorReachesTheBoxAndFocusGoesBackWhereItWas) {
    struct Case {
        const char* what;
        std::function<void()> fail;
        QString text;
    };
    const Case cases[] = {
        {"our error", [] { throw Error("Cannot open file /x/Picture.bmp"); }, "Cannot open file /x/Picture.bmp."},
        {"our error with zeros", [] { throw Error("a\0b"s); }, "ab."},
        {"a library's exception", [] { throw std::runtime_error("disk full"); }, "disk full."},
        {"something that is no exception", [] { throw 42; }, "Unknown error."},
    };
    // Each case builds its own reader, session and window, so nothing carries over from one case
    // into the next.
    for (const Case& c : cases) {
        FakeReader reader(CardBlock::Sample());
        FailingPhoto photo(c.fail);
        ReaderSession session(reader, &photo, [](std::chrono::milliseconds) {});
        app::MainWindow window(session);
        const WindowControls ui(window);
        window.show();
        window.activateWindow();
        WaitUntilActive(window);
        // Focus is put on the address box so the test can check it returns there once the box
        // closes.
        ui.addressEdit->setFocus(Qt::MouseFocusReason);

        SeenBox seen;
        BoxAnswerer answer(seen);
        window.ReadCard();
        WaitUntilActive(window);

        EXPECT_TRUE(seen.shown) << c.what;
        EXPECT_EQ(seen.text, c.text) << c.what;
        EXPECT_EQ(FocusName(), "Edit_zz") << c.what;
        EXPECT_EQ(ui.idNumberEdit->text(), QStringLiteral("11010119900101001X")) << c.what;
    }
}

// The reader finds no card. That is an outcome, not an error, so only the log hears of it.
TEST(ErrorReport, ACommandWithoutErrorShowsNoBox) {
    FakeReader reader;
    reader.findResult = FindNoCard;
    NoPhoto photo;
    ReaderSession session(reader, &photo, [](std::chrono::milliseconds) {});
    app::MainWindow window(session);
    SeenBox seen;
    {
        // Scoped so the answerer and its timer are gone before any later event loop could fire it.
        // No loop runs here, so the timer never fires.
        BoxAnswerer answer(seen);
        window.ReadCard();
    }
    EXPECT_FALSE(seen.shown);
    EXPECT_EQ(WindowControls(window).log->toPlainText(), QStringLiteral("=============================\n找卡失败！\n"));
}

}  // namespace
}  // namespace cardreader::test
