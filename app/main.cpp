// Start-up: bind the two device libraries beside the program, then run the window.
#include <iostream>
#include <memory>
#include <string>

#include <QApplication>

#include "app/ErrorReport.h"
#include "app/Unit1.h"
#include "carddata/Error.h"
#include "reading/DeviceBinding.h"
#include "reading/PhotoExport.h"
#include "reading/ProgramDir.h"
#include "reading/ReadCommand.h"

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    const std::string programDir = cardreader::ProgramDir();

    std::unique_ptr<cardreader::DeviceLibraries> devices;
    try {
        devices = cardreader::DeviceLibraries::Bind(programDir);
    } catch (const cardreader::Error& error) {
        // Also on standard error: whoever started us from a shell may not see the box.
        std::cerr << cardreader::ProgramFileName() << ": " << cardreader::app::ErrorBoxText(error.message()).toStdString()
                  << std::endl;
        cardreader::app::ShowErrorBox(nullptr, error.message());
        return 1;
    }

    cardreader::PhotoExport photo(*devices, programDir);
    cardreader::ReadCommand command(*devices, photo);
    TForm1 form(command);
    form.show();
    return application.exec();
}
