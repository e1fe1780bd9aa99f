// Binding the service's address (or taking the socket handed over), the
// pages it answers, and running it until stopped.
#include "cli/Serve.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "carddata/Error.h"
#include "cli/Diagnostics.h"
#include "cli/Http.h"
#include "cli/Messages.h"
#include "cli/Options.h"
#include "cli/Program.h"
#include "cli/ServeConfig.h"
#include "cli/Service.h"
#include "cli/SocketActivation.h"
#include "reading/DeviceBinding.h"
#include "reading/ErrorText.h"
#include "reading/Policy.h"
#include "reading/ProgramDir.h"
#include "reading/FileDescriptor.h"

namespace cardreader::cli {

std::optional<int> PrepareServe(const Options& options, ServeSetup& setup) {
    if (options.passedSocket) {
        try {
            std::optional<PassedListener> passed = TakePassedListener();
            if (!passed) {
                PrintDiagnostic(messages::NoSocketPassed);
                return ExitCode(ExitStatus::Usage);
            }
            setup.listener = FileDescriptor(passed->fd);
            setup.listenerAddress = passed->address;
        } catch (const PassedSocketRefused& refused) {
            PrintDiagnostic(refused.what());
            return ExitCode(ExitStatus::Usage);
        }
        setup.idleExit = PassedSocketIdleExit;
#ifdef CARDREADER_TEST_HOOKS
        // The suite's builds only: a test waits milliseconds, not the minute.
        if (const char* wait = std::getenv("CARDREAD_TEST_IDLE_EXIT_MS"))
            setup.idleExit = std::chrono::milliseconds(std::strtol(wait, nullptr, 10));
#endif
    }
    // Every --serve reads them, so a desk's pages are one list whichever
    // way the service was started.
    try {
        setup.configuredOrigins = ReadServeConfig(ServeConfigFiles(setup.userPages));
    } catch (const ServeConfigError& error) {
        setup.configFault = error.what();
        PrintDiagnostic(ReportedText(messages::PagesRefusedUntilFixed(error.what())));
    }
    return std::nullopt;
}

int CheckServeConfig(const std::optional<std::string>& file, UserPages userPages) {
    std::vector<std::string> files;
    try {
        files = file ? std::vector<std::string>{*file} : ServeConfigFiles(userPages);
        for (const std::string& each : files) {
            // A file asked for by name must be there; among the service's, a
            // missing one is no page, as the service takes it.
            const std::optional<std::string> text = ReadConfigFile(each);
            if (!text && file) throw ServeConfigError(messages::ConfigUnreadable(each, std::strerror(ENOENT)));
            if (!text) continue;
            ParseServeConfig(*text, each);
        }
    } catch (const ServeConfigError& error) {
        PrintDiagnostic(ReportedText(error.what()));
        return ExitCode(ExitStatus::StartupFailed);
    }
    return 0;
}

int Serve(ReaderSession& session, const std::string& readerFile, const PhotoSettings& photo, const Options& options,
          StopFlag& stop, ServeSetup setup) {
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
        PrintDiagnostic(ReportedText(cli::messages::FewConnections(limits.connections, openFiles)), Priority::Refusal);
    // --allow-origin's, then the files'; read again as a whole on a reload.
    const auto allPages = [given = options.allowedOrigins](std::vector<std::string> configured) {
        std::vector<std::string> origins = given;
        for (std::string& origin : configured)
            if (std::find(origins.begin(), origins.end(), origin) == origins.end()) origins.push_back(std::move(origin));
        return origins;
    };
    std::vector<std::string> origins = allPages(std::move(setup.configuredOrigins));
    if (origins.empty() && !setup.configFault) PrintDiagnostic(ReportedText(messages::NoPageAllowed), Priority::Refusal);

    const bool adopting = setup.listener.valid();
    const ListenAddress listen = adopting ? setup.listenerAddress : options.listen;
    CardService cards(session, photo, stop, ReaderWait, readerFile);
    HttpService service(cards, listen, std::move(origins), stop, limits, options.allowFingerprint);
    // The policy is read again too: whether the user's file counts may have changed.
    const auto readPages = [allPages] {
        UserPages userPages = UserPages::Read;
        try {
            userPages = LoadPolicy(ProgramDir()).policy.userPages.value ? UserPages::Read : UserPages::Ignored;
        } catch (const ServeConfigError&) {
            throw;
        } catch (const Error& error) {
            throw ServeConfigError(error.message());
        }
        return allPages(ReadServeConfig(ServeConfigFiles(userPages)));
    };
    service.SetPagesSource(readPages, setup.configFault);
    // SIGHUP (systemctl reload) reads the files again from here on: before
    // the start line, so no reload sent once it is seen can stop the service.
    const HangUpDoes reload([&service] { service.Reload(); });
    int port = 0;
    try {
        port = adopting ? service.Adopt(setup.listener.get()) : service.Bind();
        if (adopting) setup.listener.release();  // the service's now
    } catch (const Error& error) {
        PrintDiagnostic(ReportedText(error.message()));
        return ExitCode(ExitStatus::StartupFailed);
    }
    const std::string host = listen.host == "::1" ? "[::1]" : listen.host;
    PrintDiagnostic(cli::messages::ServingOn(host, port), Priority::Info);
    NotifyReady();
    // Said when the stop begins, so systemd does not count a service that
    // lets its last reads answer as running; the idle exit says it as Run returns.
    const auto told = std::make_shared<std::once_flag>();
    const auto tellStopping = [told] { std::call_once(*told, NotifyStopping); };
    stop.OnStop(tellStopping);
    service.Run();
    tellStopping();
    // Only the idle exit ends Run with no stop asked for.
    if (!stop.Requested() && setup.idleExit) PrintDiagnostic(messages::IdleExit(*setup.idleExit), Priority::Info);
    return ExitCode(ExitStatus::CardRead);
}

}  // namespace cardreader::cli
