// Start-up: bind the two device libraries beside the program, then run the window.
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include <QApplication>

#include "app/DisplayCheck.h"
#include "app/ErrorReport.h"
#include "app/MainWindow.h"
#include "carddata/Error.h"
#include "reading/DeviceBinding.h"
#include "reading/ErrorText.h"
#include "reading/Installation.h"
#include "reading/LogLines.h"
#include "reading/PhotoExport.h"
#include "reading/Policy.h"
#include "reading/ProgramDir.h"
#include "reading/ReaderSession.h"

#ifndef CARDREADER_VERSION
#error "CARDREADER_VERSION must be defined by the build"
#endif

namespace {

// Without /proc the kernel cannot name us; Qt's name from argv[0] does.
std::string ShownName() {
    std::string self = cardreader::ProgramFileName();
    if (self.empty()) self = QCoreApplication::applicationName().toStdString();
    return self;
}

}  // namespace

int main(int argc, char* argv[]) {
    // Answered before the display is looked for: an administrator asks on a
    // server or over ssh. Every other argument is Qt's (-platform, -display).
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::cout << "cardreader " CARDREADER_VERSION << std::endl;
            return std::cout ? 0 : 74;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            std::cout << "usage: cardreader [--help] [--version] [Qt's options]\n\n"
                         "Shows one window: put a card on the reader and press 读证. The holder's\n"
                         "texts and photo are shown, and the photo files go "
                      << cardreader::PhotoPlace(cardreader::BuildLayout()) << ".\n" << std::flush;
            return std::cout ? 0 : 74;
        }
    }
    // Before Qt, which would abort without a display.
    if (const auto missing = cardreader::app::NoDisplayMessage(cardreader::app::StartedDisplaySettings(argc, argv),
                                                               cardreader::app::ConnectingProbes())) {
        std::string self = cardreader::ProgramFileName();
        if (self.empty()) self = std::filesystem::path(argc > 0 ? argv[0] : "").filename().string();
        std::cerr << self << ": " << *missing << std::endl;
        return 1;
    }

    QApplication application(argc, argv);
    // The task bar then shows the installed entry's title and icon; the
    // window itself keeps a title bar without one.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.cardreader.CardReader"));

    std::string programDir;
    std::string photoDir;
    cardreader::Policy policy;
    std::unique_ptr<cardreader::DeviceLibraries> devices;
    try {
        programDir = cardreader::ProgramDir();
        // Before the devices: a desk's policy that cannot be read stops the
        // window as it stops cardread, with the file and line in the box.
        const cardreader::LoadedPolicy loaded = cardreader::LoadPolicy(programDir);
        policy = loaded.policy;
        for (const std::string& line : loaded.ignored) std::cerr << ShownName() << ": " << line << std::endl;
        devices = cardreader::DeviceLibraries::Bind(programDir);
        photoDir = cardreader::DefaultPhotoDir(programDir);
    } catch (const cardreader::Error& error) {
        // Also on standard error: whoever started us from a shell may not see the box.
        std::cerr << ShownName() << ": " << cardreader::ReportedText(error.message()) << std::endl;
        cardreader::app::ShowErrorBox(nullptr, error.message());
        return 1;
    }
    cardreader::RemoveStaleTemporaryFiles(photoDir);

    auto photo = std::make_unique<cardreader::PhotoExport>(*devices, photoDir);
    cardreader::ReaderSession session(std::move(devices), std::move(photo));
    cardreader::app::MainWindow window(session);
    if (session.reader().Simulated()) window.AppendLog(cardreader::loglines::SimulatedReader);
    window.show();
    return application.exec();
}
