// Key and focus handling of the window's edit boxes and buttons, and the photo box.
#include "app/Controls.h"

#include <limits>

#include <QFocusEvent>
#include <QKeyEvent>
#include <QPainter>

namespace cardreader::app {

FieldEdit::FieldEdit(QWidget* parent) : QLineEdit(parent) {
    // A card text has no length limit of its own; Qt's default would cut at 32767.
    setMaxLength(std::numeric_limits<int>::max());
}

void FieldEdit::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // Qt keeps a partial selection when tabbing in; the operator expects all.
    if (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) selectAll();
}

PushButton::PushButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setAutoDefault(false);
    setDefault(false);
}

void PushButton::keyPressEvent(QKeyEvent* event) {
    // Without auto-default, QPushButton leaves Enter to its parent. The arrow
    // keys need nothing here: QAbstractButton already walks the tab order.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QPushButton::keyPressEvent(event);
}

PhotoBox::PhotoBox(QWidget* parent) : QWidget(parent) {}

void PhotoBox::SetPicture(QImage picture) {
    picture_ = std::move(picture);
    update();
}

void PhotoBox::paintEvent(QPaintEvent*) {
    if (picture_.isNull()) return;
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), picture_);
}

}  // namespace cardreader::app
