// Builds the window from its design table and carries the view services the
// read command and the photo stage use.
#include "app/MainWindow.h"

#include <cstddef>
#include <iostream>
#include <limits>

#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>

#include "app/Controls.h"
#include "app/ErrorReport.h"
#include "app/Layout.h"
#include "reading/ProgramDir.h"
#include "reading/RgbImage.h"

// Not a using-declaration: X11's "Display" is declared by Qt's headers.
using Field = cardreader::Display;

namespace cardreader::app {
namespace {

constexpr Qt::WindowFlags FixedDialogFrame = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                             Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint;

QFont FontOfPixels(int pixels) {
    QFont font(QString::fromLatin1(FontFamily));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixels);
    return font;
}

QString ShownPart(std::string_view text) { return QString::fromUtf8(UpToFirstNul(text)); }

// The picture is copied: the view must not keep pointers into the caller's rows.
QImage ToQImage(const RgbImage& picture) {
    if (picture.width <= 0 || picture.height <= 0 || picture.width > std::numeric_limits<int>::max() / 3)
        return {};
    const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * 3;
    if (picture.rgb.size() < rowBytes * static_cast<std::size_t>(picture.height)) return {};
    return QImage(picture.rgb.data(), picture.width, picture.height, static_cast<qsizetype>(rowBytes),
                  QImage::Format_RGB888)
        .copy();
}

}  // namespace

MainWindow::MainWindow(ReaderSession& session) : QWidget(nullptr, FixedDialogFrame), session_(session) {
    const QFont windowFont = FontOfPixels(WindowFontPixels);
    SetUpFrame(windowFont);
    // The layout was drawn for a window font 13 pixels high; a font that
    // measures otherwise (CJK faces run taller) gets the layout to match.
    const int textHeight = QFontMetrics(windowFont).height();
    CreateControls(FontOfPixels(Scaled(ControlFontPixels, textHeight)));
    PlaceControls(textHeight);
    SetTabOrder();
    ConnectButtons();

    setFixedSize(Scaled(DesignClientWidth, textHeight), Scaled(DesignClientHeight, textHeight));
    move(DesignWindowLeft, DesignWindowTop);
    readButton_->setFocus();
}

void MainWindow::SetUpFrame(const QFont& windowFont) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Quorvel二代身份证读写例子"));
    QPalette buttonFace = palette();
    buttonFace.setColor(QPalette::Window, buttonFace.color(QPalette::Button));
    setPalette(buttonFace);
    setFont(windowFont);
}

void MainWindow::CreateControls(const QFont& controlFont) {
    readButton_ = CreateButton("Button1", QStringLiteral("读证"));
    logView_ = CreateLogView();
    closeButton_ = CreateButton("Button2", QStringLiteral("关闭"));
    nameLabel_ = CreateLabel("Label1", QStringLiteral("姓名"), controlFont);
    nameEdit_ = CreateEdit("Edit_xm", controlFont);
    sexLabel_ = CreateLabel("Label2", QStringLiteral("性别"), controlFont);
    nationLabel_ = CreateLabel("Label3", QStringLiteral("民族"), controlFont);
    birthLabel_ = CreateLabel("Label4", QStringLiteral("出生"), controlFont);
    addressLabel_ = CreateLabel("Label5", QStringLiteral("住址"), controlFont);
    idNumberLabel_ = CreateLabel("Label6", QStringLiteral("公民身份号码"), controlFont);
    authorityLabel_ = CreateLabel("Label7", QStringLiteral("签发机关"), controlFont);
    validityLabel_ = CreateLabel("Label8", QStringLiteral("有效期限"), controlFont);
    sexEdit_ = CreateEdit("Edit_xb", controlFont);
    nationEdit_ = CreateEdit("Edit_mz", controlFont);
    birthEdit_ = CreateEdit("Edit_cs", controlFont);
    addressEdit_ = CreateEdit("Edit_zz", controlFont);
    idNumberEdit_ = CreateEdit("Edit_gmsfhm", controlFont);
    authorityEdit_ = CreateEdit("Edit_qfjg", controlFont);
    validityEdit_ = CreateEdit("Edit_yxqx", controlFont);
    photoBox_ = new PhotoBox(this);
    photoBox_->setObjectName(QStringLiteral("imgPhoto"));
}

QLabel* MainWindow::CreateLabel(const char* objectName, const QString& caption, const QFont& font) {
    auto* label = new QLabel(caption, this);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignRight | Qt::AlignTop);
    label->setWordWrap(false);
    label->setAutoFillBackground(true);
    label->setFont(font);
    return label;
}

QLineEdit* MainWindow::CreateEdit(const char* objectName, const QFont& font) {
    auto* edit = new FieldEdit(this);
    edit->setObjectName(QString::fromLatin1(objectName));
    edit->setFont(font);
    return edit;
}

QPushButton* MainWindow::CreateButton(const char* objectName, const QString& caption) {
    auto* button = new PushButton(caption, this);
    button->setObjectName(QString::fromLatin1(objectName));
    return button;
}

QPlainTextEdit* MainWindow::CreateLogView() {
    auto* log = new QPlainTextEdit(this);
    log->setObjectName(QStringLiteral("Memo1"));
    log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    log->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log->setTabChangesFocus(true);
    return log;
}

// By object name, so the table in Layout.h reads as the design does.
void MainWindow::PlaceControls(int textHeight) {
    for (const DesignRect& design : DesignLayout) {
        if (auto* control = findChild<QWidget*>(QString::fromLatin1(design.name), Qt::FindDirectChildrenOnly))
            control->setGeometry(Scaled(design.left, textHeight), Scaled(design.top, textHeight),
                                 Scaled(design.width, textHeight), Scaled(design.height, textHeight));
    }
}

void MainWindow::SetTabOrder() {
    QWidget* const order[] = {readButton_, logView_,     closeButton_,   nameEdit_,     sexEdit_,     nationEdit_,
                              birthEdit_,  addressEdit_, idNumberEdit_, authorityEdit_, validityEdit_};
    for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

void MainWindow::ConnectButtons() {
    connect(readButton_, &QPushButton::clicked, this, &MainWindow::ReadCard);
    connect(closeButton_, &QPushButton::clicked, this, &QWidget::close);
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Let the focus frame show on "读证" from the start, not only after the
    // first Tab: the operator is meant to just press Enter. Showing the
    // window resets the flag, so it is set here rather than when building.
    setAttribute(Qt::WA_KeyboardFocusChange);
    KeepOnScreen();
}

void MainWindow::KeepOnScreen() {
    // The CJK font grows the window to nearly 1000 pixels; on a small screen
    // the design's corner would put the photo and the buttons out of sight.
    const QScreen* screen = QGuiApplication::screenAt(QPoint(DesignWindowLeft, DesignWindowTop));
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return;
    const QRect area = screen->availableGeometry();
    const QRect frame = frameGeometry();
    const Corner corner =
        WindowCorner({area.left(), area.top(), area.width(), area.height()}, frame.width(), frame.height());
    if (frame.topLeft() != QPoint(corner.left, corner.top)) move(corner.left, corner.top);
}

void MainWindow::ReadCard() {
    ReportErrors(*this, [this] {
        const ReadResult result = session_.Read(ReadOptions{}, *this);
        // Only a field report can tell the vendor: on standard error, as
        // neither the log nor the error box has a line for it.
        for (const Overrun& overrun : result.overruns)
            std::cerr << ProgramFileName() << ": " << OverrunText(overrun) << std::endl;
        return result.ErrorMessage();
    });
}

void MainWindow::AppendLog(std::string_view line) {
    const std::size_t zero = line.find('\0');
    if (zero == 0) return;
    const QString text = ShownPart(line);

    // Only the end of the document is looked at, so an append costs the same
    // however long the log has grown.
    QTextCursor cursor(logView_->document());
    cursor.movePosition(QTextCursor::End);
    const bool lastLineEmpty = cursor.block().length() == 1;
    QString insertion = lastLineEmpty ? text : u'\n' + text;
    // A line cut at a zero loses its own line break with the rest; the next
    // line then sees a non-empty last line and starts one of its own.
    if (lastLineEmpty && zero == std::string_view::npos) insertion += u'\n';
    cursor.insertText(insertion);
    logView_->setTextCursor(cursor);
    logView_->ensureCursorVisible();
}

void MainWindow::ShowText(Field field, std::string_view text) {
    QLineEdit* edit = EditFor(field);
    if (edit == nullptr) return;
    edit->setText(ShownPart(text));
    // An address longer than its box is read from its start.
    edit->setCursorPosition(0);
}

void MainWindow::ShowPicture(const RgbImage& picture) {
    photoBox_->SetPicture(ToQImage(picture));
    photoBox_->show();
    photoBox_->repaint();
}

void MainWindow::ClearPicture() {
    photoBox_->SetPicture(QImage());
    // At once, like a new picture: the read blocks the window until it ends.
    photoBox_->repaint();
}

QLineEdit* MainWindow::EditFor(Field field) const {
    switch (field) {
    case Field::Name: return nameEdit_;
    case Field::Sex: return sexEdit_;
    case Field::Nation: return nationEdit_;
    case Field::Birth: return birthEdit_;
    case Field::Address: return addressEdit_;
    case Field::IdNumber: return idNumberEdit_;
    case Field::Authority: return authorityEdit_;
    case Field::Validity: return validityEdit_;
    case Field::None: break;
    }
    return nullptr;
}

}  // namespace cardreader::app
