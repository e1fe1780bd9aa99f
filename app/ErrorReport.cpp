// The error box and the two texts it is made of.
#include "app/ErrorReport.h"

#include <exception>
#include <string>

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QWidget>

#include "carddata/Error.h"
#include "reading/ErrorText.h"
#include "reading/ProgramDir.h"

namespace cardreader::app {

namespace {

// A button's caption as a person reads it: "&&" is a literal "&", a single
// "&" only marks the mnemonic.
QString WithoutMnemonic(const QString& caption) {
    QString plain;
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption[i] == u'&') {
            if (i + 1 == caption.size()) break;
            ++i;
        }
        plain += caption[i];
    }
    return plain;
}

}  // namespace

QString ProgramTitle(std::string_view fileName) {
    const QString name = QString::fromUtf8(fileName.substr(0, fileName.find('.')));
    if (name.isEmpty()) return name;
    const qsizetype first = name.size() > 1 && name[0].isHighSurrogate() ? 2 : 1;
    return name.left(first) + name.mid(first).toLower();
}

QString ErrorBoxText(std::string_view message) { return QString::fromUtf8(cardreader::ReportedText(message)); }

ErrorBox::ErrorBox(QWidget* parent, std::string_view message)
    : QMessageBox(QMessageBox::Critical, ProgramTitle(ProgramFileName()), ErrorBoxText(message),
                  QMessageBox::Ok, parent) {
    // Paths and card texts may hold "<"; they are never markup.
    setTextFormat(Qt::PlainText);
}

QString ErrorBox::ClipboardText() const {
    const QString rule = QStringLiteral("---------------------------\n");
    QString copied = rule + windowTitle() + u'\n' + rule + text() + u'\n' + rule;
    for (const QAbstractButton* button : buttons()) copied += WithoutMnemonic(button->text()) + QStringLiteral("   ");
    copied += u'\n' + rule;
    return copied;
}

void ErrorBox::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        QGuiApplication::clipboard()->setText(ClipboardText());
        return;
    }
    QMessageBox::keyPressEvent(event);
}

void ShowErrorBox(QWidget* parent, std::string_view message) {
    ErrorBox box(parent, message);
    box.exec();
}

void ReportErrors(QWidget& window, const std::function<std::optional<std::string>()>& command) {
    const QPointer<QWidget> hadFocus = window.focusWidget();
    std::optional<std::string> error;
    try {
        error = command();
    } catch (const Error& thrown) {
        error = thrown.message();
    } catch (const std::exception& thrown) {
        error = thrown.what();
    } catch (...) {
        // A closed library may throw anything; the operator still gets a box
        // and the window goes on.
        error = std::string(UnknownErrorText);
    }
    if (!error) return;
    ShowErrorBox(&window, *error);
    // Without a window manager nobody hands the input focus back once the
    // box is gone, so the window asks for it itself.
    window.activateWindow();
    if (hadFocus) hadFocus->setFocus(Qt::OtherFocusReason);
}

}  // namespace cardreader::app
