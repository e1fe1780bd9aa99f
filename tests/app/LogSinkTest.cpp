// The log box and the edit boxes as the read command writes to them: where a
// line goes, what a zero character cuts off, what the operator typed.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "reading/CardView.h"
#include "tests/app/AppSupport.h"

namespace cardreader::test {
namespace {

using namespace std::string_literals;

class LogSink : public WindowFixture {
protected:
    // The log as plain text, with every line break kept.
    QString Log() const { return ui.log->toPlainText(); }
};

// Traced: into an empty log, "a" becomes "a\n". In a log not ending in a break, the break goes
// before the line instead, so "typed" then "a", "b" gives "typed\na\nb". A zero cuts the line
// there and drops its break, and a line cut to nothing adds nothing.
TEST_F(LogSink, LinesLandAsTheLogAlgorithmPlacesThem) {
    struct Case {
        const char* what;
        QString typed;
        std::vector<std::string> lines;
        QString expected;
    };
    const Case cases[] = {
        {"first line into an empty log", "", {"a"}, "a\n"},
        {"lines one below the other", "", {"=====", "找卡失败！"}, "=====\n找卡失败！\n"},
        {"an empty line is a line", "", {"", "a"}, "\na\n"},
        {"zero in the middle cuts the line and its break", "", {"ab\0cd"s}, "ab"},
        {"the line after a cut one starts a line of its own", "", {"ab\0cd"s, "e", "f"}, "ab\ne\nf"},
        {"zero first adds nothing to an empty log", "", {"\0x"s}, ""},
        {"zero first adds nothing after a line", "", {"a", "\0x"s, "b"}, "a\nb\n"},
        {"zero first adds nothing after typed text", "typed", {"\0x"s}, "typed"},
        {"typed text at the end stays, the line goes below it", "typed", {"a", "b"}, "typed\na\nb"},
        {"typed text with its own break", "typed\n", {"a"}, "typed\na\n"},
        {"empty line after typed text ends the typed line", "typed", {"", "a"}, "typed\na\n"},
        {"an empty last line in the middle of typing is used", "one\n\n", {"a"}, "one\n\na\n"},
    };
    for (const Case& c : cases) {
        // Each case starts from its own typed text, replacing whatever the case before left.
        ui.log->setPlainText(c.typed);
        for (const std::string& line : c.lines) window.AppendLog(line);
        EXPECT_EQ(Log(), c.expected) << c.what;
    }
}

// The operator's selection covers positions 2 to 7. The append must drop it and not write over it.
TEST_F(LogSink, AppendDropsTheSelectionAndLeavesTheCaretAfterTheNewLine) {
    ui.log->setPlainText(QStringLiteral("typed by the operator"));
    QTextCursor selection(ui.log->document());
    selection.setPosition(2);
    selection.setPosition(7, QTextCursor::KeepAnchor);
    ui.log->setTextCursor(selection);

    window.AppendLog("=============================");
    const QTextCursor caret = ui.log->textCursor();
    EXPECT_FALSE(caret.hasSelection());
    EXPECT_TRUE(caret.atEnd());
    window.AppendLog("next");
    // Both lines follow the typed text, each with its break placed before it.
    EXPECT_EQ(Log(), QStringLiteral("typed by the operator\n=============================\nnext"));
    EXPECT_TRUE(ui.log->textCursor().atEnd());
}

TEST_F(LogSink, ALongLogStillAppendsAtItsEndAndShowsTheNewLine) {
    ShowActive();
    QString many;
    for (int i = 0; i < 10000; ++i) many += QStringLiteral("line %1\n").arg(i);
    ui.log->setPlainText(many);
    // The caret is moved to the start to show that appending ignores where it stands.
    ui.log->moveCursor(QTextCursor::Start);

    window.AppendLog("=============================");
    window.AppendLog("找卡失败！");
    QApplication::processEvents();

    const QTextDocument* document = ui.log->document();
    // Traced: 10000 lines ending in breaks leave an empty last block. The separator fills that
    // block and the message takes the next, leaving a new empty last block, 10003 in all.
    ASSERT_EQ(document->blockCount(), 10003);
    EXPECT_EQ(document->findBlockByNumber(9999).text(), QStringLiteral("line 9999"));
    EXPECT_EQ(document->findBlockByNumber(10000).text(), QStringLiteral("============================="));
    EXPECT_EQ(document->findBlockByNumber(10001).text(), QStringLiteral("找卡失败！"));
    EXPECT_TRUE(document->lastBlock().text().isEmpty());
    // Scrolled to the bottom, although no scroll bar is shown.
    const QScrollBar* scroll = ui.log->verticalScrollBar();
    EXPECT_GT(scroll->maximum(), 0);
    EXPECT_EQ(scroll->value(), scroll->maximum());
}

// Each box shows its text up to the first zero. An empty text, or one starting with a zero, leaves
// the box empty. The 40000-character text is shown whole.
TEST_F(LogSink, EditBoxesShowTextUpToItsFirstZero) {
    struct Case {
        Display field;
        QLineEdit* edit;
        std::string text;
        QString shown;
    };
    const std::string longText(40000, 'x');
    const Case cases[] = {
        {Display::Name, ui.nameEdit, "陈思远", QStringLiteral("陈思远")},
        {Display::Sex, ui.sexEdit, "男\0女"s, QStringLiteral("男")},
        {Display::Nation, ui.nationEdit, "", QString()},
        {Display::Birth, ui.birthEdit, "\0 1990"s, QString()},
        {Display::Address, ui.addressEdit, "北京市朝阳区望京西路18号院3号楼1单元502室", QStringLiteral("北京市朝阳区望京西路18号院3号楼1单元502室")},
        {Display::IdNumber, ui.idNumberEdit, "110105199003151239", QStringLiteral("110105199003151239")},
        {Display::Authority, ui.authorityEdit, longText, QString::fromStdString(longText)},
        {Display::Validity, ui.validityEdit, "20180610-20380610\0junk"s, QStringLiteral("20180610-20380610")},
    };
    // Each box gets earlier text first, so the cases that show nothing prove the box was cleared.
    for (const Case& c : cases) c.edit->setText(QStringLiteral("earlier text"));
    for (const Case& c : cases) {
        window.ShowText(c.field, c.text);
        const std::string name = c.edit->objectName().toStdString();
        EXPECT_EQ(c.edit->text(), c.shown) << name;
        EXPECT_FALSE(c.edit->hasSelectedText()) << name;
        // The caret at 0 with no selection keeps the start of a long text in view.
        EXPECT_EQ(c.edit->cursorPosition(), 0) << name << ": a long text is read from its start";
    }
    // Showing text never takes the keyboard focus.
    EXPECT_EQ(QApplication::focusWidget(), nullptr);
}

}  // namespace
}  // namespace cardreader::test
