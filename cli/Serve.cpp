// Binding the service's address (or taking the socket handed over) and
// running it until stopped.
#include "cli/Serve.h"

#include "carddata/Error.h"
#include "cli/Diagnostics.h"
#include "cli/Http.h"
#include "cli/Messages.h"
#include "cli/Options.h"
#include "cli/Program.h"
#include "cli/Service.h"
#include "reading/DeviceBinding.h"
#include "reading/ErrorText.h"

namespace cardreader::cli {

int Serve(DeviceLibraries& devices, const PhotoSettings& photo, const Options& options, StopFlag& stop,
          const ServeSetup& setup) {
    HttpLimits wanted;
    wanted.idleExit = setup.idleExit;
    std::size_t openFiles = 0;
    const HttpLimits limits = FitOpenFileLimit(wanted, openFiles);
    // A service that could take almost no connection would seem to serve and answer nothing.
    if (limits.connections < MinConnections) {
        PrintDiagnostic(ReportedText(messages::OpenFilesTooFew(openFiles, OpenFilesNeeded(MinConnections))));
        return ExitCode(ExitStatus::StartupFailed);
    }
    if (limits.connections < wanted.connections)
        PrintDiagnostic(ReportedText(cli::messages::FewConnections(limits.connections, openFiles)));
    if (options.allowedOrigins.empty()) PrintDiagnostic(ReportedText(messages::NoPageAllowed));

    CardService cards(devices, devices, photo, stop);
    HttpService service(cards, options.listen, options.allowedOrigins, stop, limits);
    int port = 0;
    try {
        port = setup.listenFd ? service.Adopt(*setup.listenFd) : service.Bind();
    } catch (const Error& error) {
        PrintDiagnostic(ReportedText(error.message()));
        return ExitCode(ExitStatus::StartupFailed);
    }
    const std::string host = options.listen.host == "::1" ? "[::1]" : options.listen.host;
    PrintDiagnostic(cli::messages::ServingOn(host, port));
    service.Run();
    return ExitCode(ExitStatus::CardRead);
}

}  // namespace cardreader::cli
