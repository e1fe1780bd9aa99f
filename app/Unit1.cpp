// Builds the window from its design table and carries the view services the
// read command and the photo stage use.
#include "app/Unit1.h"

#include <cstddef>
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
#include "reading/RgbImage.h"

// Not a using-declaration: X11's "Display" is declared by Qt's headers.
using Field = cardreader::Display;
using namespace cardreader::app;

namespace {

constexpr Qt::WindowFlags FixedDialogFrame = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                             Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint;

QFont FontOfPixels(int pixels) {
    QFont font(QString::fromLatin1(FontFamily));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixels);
    return font;
}

QString ShownPart(std::string_view text) { return QString::fromUtf8(cardreader::UpToFirstNul(text)); }

// The picture is copied: the view must not keep pointers into the caller's rows.
QImage ToQImage(const cardreader::RgbImage& picture) {
    if (picture.width <= 0 || picture.height <= 0 || picture.width > std::numeric_limits<int>::max() / 3)
        return {};
    const std::size_t rowBytes = static_cast<std::size_t>(picture.width) * 3;
    if (picture.rgb.size() < rowBytes * static_cast<std::size_t>(picture.height)) return {};
    return QImage(picture.rgb.data(), picture.width, picture.height, static_cast<qsizetype>(rowBytes),
                  QImage::Format_RGB888)
        .copy();
}

}  // namespace

TForm1::TForm1(cardreader::ReadCommand& command) : QWidget(nullptr, FixedDialogFrame), command_(command) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Quorvel二代身份证读写例子"));

    QPalette buttonFace = palette();
    buttonFace.setColor(QPalette::Window, buttonFace.color(QPalette::Button));
    setPalette(buttonFace);

    const QFont windowFont = FontOfPixels(WindowFontPixels);
    setFont(windowFont);
    // The layout was drawn for a window font 13 pixels high; a font that
    // measures otherwise (CJK faces run taller) gets the layout to match.
    const int textHeight = QFontMetrics(windowFont).height();
    const QFont controlFont = FontOfPixels(Scaled(ControlFontPixels, textHeight));

    auto makeLabel = [&](const char* name, const QString& caption) {
        auto* label = new QLabel(caption, this);
        label->setObjectName(QString::fromLatin1(name));
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignRight | Qt::AlignTop);
        label->setWordWrap(false);
        label->setAutoFillBackground(true);
        label->setFont(controlFont);
        return label;
    };
    auto makeEdit = [&](const char* name) {
        auto* edit = new FieldEdit(this);
        edit->setObjectName(QString::fromLatin1(name));
        edit->setFont(controlFont);
        return edit;
    };
    auto makeButton = [&](const char* name, const QString& caption) {
        auto* button = new PushButton(caption, this);
        button->setObjectName(QString::fromLatin1(name));
        return button;
    };

    Button1 = makeButton("Button1", QStringLiteral("读证"));
    Memo1 = new QPlainTextEdit(this);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setTabChangesFocus(true);
    Button2 = makeButton("Button2", QStringLiteral("关闭"));
    Label1 = makeLabel("Label1", QStringLiteral("姓名"));
    Edit_xm = makeEdit("Edit_xm");
    Label2 = makeLabel("Label2", QStringLiteral("性别"));
    Label3 = makeLabel("Label3", QStringLiteral("民族"));
    Label4 = makeLabel("Label4", QStringLiteral("出生"));
    Label5 = makeLabel("Label5", QStringLiteral("住址"));
    Label6 = makeLabel("Label6", QStringLiteral("公民身份号码"));
    Label7 = makeLabel("Label7", QStringLiteral("签发机关"));
    Label8 = makeLabel("Label8", QStringLiteral("有效期限"));
    Edit_xb = makeEdit("Edit_xb");
    Edit_mz = makeEdit("Edit_mz");
    Edit_cs = makeEdit("Edit_cs");
    Edit_zz = makeEdit("Edit_zz");
    Edit_gmsfhm = makeEdit("Edit_gmsfhm");
    Edit_qfjg = makeEdit("Edit_qfjg");
    Edit_yxqx = makeEdit("Edit_yxqx");
    imgPhoto = new PhotoBox(this);
    imgPhoto->setObjectName(QStringLiteral("imgPhoto"));

    for (const DesignRect& design : DesignLayout) {
        if (auto* control = findChild<QWidget*>(QString::fromLatin1(design.name), Qt::FindDirectChildrenOnly))
            control->setGeometry(Scaled(design.left, textHeight), Scaled(design.top, textHeight),
                                 Scaled(design.width, textHeight), Scaled(design.height, textHeight));
    }

    QWidget* const tabOrder[] = {Button1, Memo1,   Button2,     Edit_xm,   Edit_xb,  Edit_mz,
                                 Edit_cs, Edit_zz, Edit_gmsfhm, Edit_qfjg, Edit_yxqx};
    for (std::size_t i = 1; i < std::size(tabOrder); ++i) setTabOrder(tabOrder[i - 1], tabOrder[i]);

    connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);

    setFixedSize(Scaled(DesignClientWidth, textHeight), Scaled(DesignClientHeight, textHeight));
    move(DesignWindowLeft, DesignWindowTop);
    Button1->setFocus();
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Let the focus frame show on "读证" from the start, not only after the
    // first Tab: the operator is meant to just press Enter. Showing the
    // window resets the flag, so it is set here rather than when building.
    setAttribute(Qt::WA_KeyboardFocusChange);
    KeepOnScreen();
}

void TForm1::KeepOnScreen() {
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

void TForm1::Button1Click() {
    ReportErrors(*this, [this] { return command_.Run(*this).ErrorMessage(); });
}

void TForm1::Button2Click() { close(); }

void TForm1::AppendLog(std::string_view line) {
    const std::size_t zero = line.find('\0');
    if (zero == 0) return;
    const QString text = ShownPart(line);

    // Only the end of the document is looked at, so an append costs the same
    // however long the log has grown.
    QTextCursor cursor(Memo1->document());
    cursor.movePosition(QTextCursor::End);
    const bool lastLineEmpty = cursor.block().length() == 1;
    QString insertion = lastLineEmpty ? text : u'\n' + text;
    // A line cut at a zero loses its own line break with the rest; the next
    // line then sees a non-empty last line and starts one of its own.
    if (lastLineEmpty && zero == std::string_view::npos) insertion += u'\n';
    cursor.insertText(insertion);
    Memo1->setTextCursor(cursor);
    Memo1->ensureCursorVisible();
}

void TForm1::ShowText(Field field, std::string_view text) {
    QLineEdit* edit = Edit(field);
    if (edit == nullptr) return;
    edit->setText(ShownPart(text));
    // An address longer than its box is read from its start.
    edit->setCursorPosition(0);
}

void TForm1::ShowPicture(const cardreader::RgbImage& picture) {
    imgPhoto->SetPicture(ToQImage(picture));
    imgPhoto->show();
    imgPhoto->repaint();
}

void TForm1::ClearPicture() {
    imgPhoto->SetPicture(QImage());
    // At once, like a new picture: the read blocks the window until it ends.
    imgPhoto->repaint();
}

QLineEdit* TForm1::Edit(Field field) const {
    switch (field) {
    case Field::Name: return Edit_xm;
    case Field::Sex: return Edit_xb;
    case Field::Nation: return Edit_mz;
    case Field::Birth: return Edit_cs;
    case Field::Address: return Edit_zz;
    case Field::IdNumber: return Edit_gmsfhm;
    case Field::Authority: return Edit_qfjg;
    case Field::Validity: return Edit_yxqx;
    case Field::None: break;
    }
    return nullptr;
}
