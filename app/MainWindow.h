// The program's one window: the card's eight texts, the log, the photo and the
// two buttons, and the view through which the reader's session fills them.
#pragma once

#include <string_view>

#include <QWidget>

#include "reading/CardView.h"
#include "reading/ReaderSession.h"

class QFont;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace cardreader::app {

class PhotoBox;

// Each control's object name is the one the window was designed with
// (Button1, Edit_xm, …): the end-to-end tests and accessibility tools find
// the controls by it, and Layout.h places them by it. docs/DESIGN.md maps
// the members below to those names.
class MainWindow : public QWidget, public CardView {
    Q_OBJECT

public:
    explicit MainWindow(ReaderSession& session);

    // What "读证" does: one read from start to end, the window waiting for
    // it; an error it ends with is shown in the error box.
    void ReadCard();

    void AppendLog(std::string_view line) override;
    void ShowText(cardreader::Display field, std::string_view text) override;
    void ShowPicture(const RgbImage& picture) override;
    void ClearPicture() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void SetUpFrame(const QFont& windowFont);
    void CreateControls(const QFont& controlFont);
    QLabel* CreateLabel(const char* objectName, const QString& caption, const QFont& font);
    QLineEdit* CreateEdit(const char* objectName, const QFont& font);
    QPushButton* CreateButton(const char* objectName, const QString& caption);
    QPlainTextEdit* CreateLogView();
    void PlaceControls(int textHeight);
    void SetTabOrder();
    void ConnectButtons();

    void KeepOnScreen();
    // The edit box that shows a display text; none for None.
    QLineEdit* EditFor(cardreader::Display field) const;

    ReaderSession& session_;

    // In the order the window was designed with, which is the order of its
    // children.
    QPushButton* readButton_ = nullptr;
    QPlainTextEdit* logView_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QLabel* nameLabel_ = nullptr;
    QLineEdit* nameEdit_ = nullptr;
    QLabel* sexLabel_ = nullptr;
    QLabel* nationLabel_ = nullptr;
    QLabel* birthLabel_ = nullptr;
    QLabel* addressLabel_ = nullptr;
    QLabel* idNumberLabel_ = nullptr;
    QLabel* authorityLabel_ = nullptr;
    QLabel* validityLabel_ = nullptr;
    QLineEdit* sexEdit_ = nullptr;
    QLineEdit* nationEdit_ = nullptr;
    QLineEdit* birthEdit_ = nullptr;
    QLineEdit* addressEdit_ = nullptr;
    QLineEdit* idNumberEdit_ = nullptr;
    QLineEdit* authorityEdit_ = nullptr;
    QLineEdit* validityEdit_ = nullptr;
    PhotoBox* photoBox_ = nullptr;
};

}  // namespace cardreader::app
