// The program's one window: the card's eight texts, the log, the photo and the
// two buttons, and the view through which the read command fills them.
#pragma once

#include <string_view>

#include <QWidget>

#include "reading/CardView.h"
#include "reading/ReadCommand.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace cardreader::app {
class PhotoBox;
}

class TForm1 : public QWidget, public cardreader::CardView {
    Q_OBJECT

public:
    explicit TForm1(cardreader::ReadCommand& command);

    QPushButton* Button1;
    QPlainTextEdit* Memo1;
    QPushButton* Button2;
    QLabel* Label1;
    QLineEdit* Edit_xm;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QLabel* Label6;
    QLabel* Label7;
    QLabel* Label8;
    QLineEdit* Edit_xb;
    QLineEdit* Edit_mz;
    QLineEdit* Edit_cs;
    QLineEdit* Edit_zz;
    QLineEdit* Edit_gmsfhm;
    QLineEdit* Edit_qfjg;
    QLineEdit* Edit_yxqx;
    cardreader::app::PhotoBox* imgPhoto;

    void Button1Click();
    void Button2Click();

    void AppendLog(std::string_view line) override;
    void ShowText(cardreader::Display field, std::string_view text) override;
    void ShowPicture(const cardreader::RgbImage& picture) override;
    void ClearPicture() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void KeepOnScreen();
    // The edit box that shows a display text; none for None.
    QLineEdit* Edit(cardreader::Display field) const;

    cardreader::ReadCommand& command_;
};
