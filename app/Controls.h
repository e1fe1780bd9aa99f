// The few places where the window's controls behave otherwise than Qt's
// stock widgets do.
#pragma once

#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

namespace cardreader::app {

// Selects its whole text when the operator tabs into it, so a typed value
// replaces the old one; a click still places the caret where it lands.
class FieldEdit : public QLineEdit {
public:
    explicit FieldEdit(QWidget* parent);

protected:
    void focusInEvent(QFocusEvent* event) override;
};

// Neither default nor auto-default: Enter presses the focused button only.
class PushButton : public QPushButton {
public:
    PushButton(const QString& text, QWidget* parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// Draws its picture at the picture's own size from the top-left corner; the
// rest is left to the window's background.
class PhotoBox : public QWidget {
public:
    explicit PhotoBox(QWidget* parent);

    void SetPicture(QImage picture);
    const QImage& Picture() const { return picture_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage picture_;
};

}  // namespace cardreader::app
