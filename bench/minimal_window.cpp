// The yardstick for the start-up figure: the least a Qt Widgets program does
// to put one window on the screen, built like the tool itself. With "--text"
// the window also shows one line of Chinese text, which is what makes a
// program set up the font database and load a CJK face.
#include <cstring>

#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("minimal window"));
    window.resize(795, 438);
    if (argc > 1 && std::strcmp(argv[1], "--text") == 0) {
        auto* label = new QLabel(QStringLiteral("读证"), &window);
        label->adjustSize();
    }
    window.show();
    return application.exec();
}
