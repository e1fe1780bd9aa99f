// Binding the service's address and running it until stopped.
#include "cli/Serve.h"

#include "carddata/Error.h"
#include "cli/Http.h"
#include "cli/Options.h"
#include "cli/Program.h"
#include "cli/Service.h"
#include "reading/DeviceBinding.h"
#include "reading/ErrorText.h"
#include "reading/Messages.h"

namespace cardreader::cli {

int Serve(DeviceLibraries& devices, const PhotoSettings& photo, const Options& options, StopFlag& stop) {
    const HttpLimits wanted;
    std::size_t openFiles = 0;
    const HttpLimits limits = FitOpenFileLimit(wanted, openFiles);
    if (limits.connections < wanted.connections)
        PrintDiagnostic(ReportedText(messages::FewConnections(limits.connections, openFiles)));

    CardService cards(devices, devices, photo, stop);
    HttpService service(cards, options.listen, options.allowedOrigins, stop, limits);
    int port = 0;
    try {
        port = service.Bind();
    } catch (const Error& error) {
        PrintDiagnostic(ReportedText(error.message()));
        return ExitCode(ExitStatus::StartupFailed);
    }
    const std::string host = options.listen.host == "::1" ? "[::1]" : options.listen.host;
    PrintDiagnostic(messages::ServingOn(host, port));
    service.Run();
    return ExitCode(ExitStatus::CardRead);
}

}  // namespace cardreader::cli
