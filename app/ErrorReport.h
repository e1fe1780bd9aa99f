// How an error that ends a command reaches the operator: a modal box with the
// error's message, titled with the program's title.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QMessageBox>
#include <QString>

namespace cardreader::app {

// The executable's file name cut at its first ".", every character after the
// first in lower case: "CardReader.v2.exe" gives "Cardreader".
QString ProgramTitle(std::string_view fileName);

// The message without its NULs, with a full stop added unless it is empty or
// already ends in punctuation that sorts at or below ".".
QString ErrorBoxText(std::string_view message);

// A critical box with a single OK button; Ctrl+C copies its contents.
class ErrorBox : public QMessageBox {
public:
    ErrorBox(QWidget* parent, std::string_view message);

    // Title, text and buttons between dashed rules, the layout operators
    // know from pasting message boxes into mails.
    QString ClipboardText() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// Shows the box and waits until the operator dismisses it.
void ShowErrorBox(QWidget* parent, std::string_view message);

// What the box says for an exception that carries no message of ours.
inline constexpr std::string_view UnknownErrorText = "Unknown error";

// Runs a command; the error it ends with, returned as its message or
// escaping it, is shown, and the focus goes back to the control of `window`
// that had it.
void ReportErrors(QWidget& window, const std::function<std::optional<std::string>()>& command);

}  // namespace cardreader::app
