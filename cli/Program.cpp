// Start-up, the one-shot read and the watch loop of cardread.
#include "cli/Program.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "carddata/Error.h"
#include "cli/Messages.h"
#include "cli/Options.h"
#include "cli/Serve.h"
#include "cli/Session.h"
#include "cli/Stop.h"
#include "cli/Watch.h"
#include "reading/DeviceBinding.h"
#include "reading/ErrorText.h"
#include "reading/FileDescriptor.h"
#include "reading/PhotoExport.h"
#include "reading/ProgramDir.h"

#ifndef CARDREADER_VERSION
#error "CARDREADER_VERSION must be defined by the build"
#endif

namespace cardreader::cli {

namespace {

void PrintProblem(const std::string& problem) {
    if (!problem.empty()) std::cerr << "cardread: " << problem << std::endl;
}

// As the window names itself at a start-up failure; the failure may be that
// the executable's path cannot be read at all.
std::string ShownProgramName() {
    const std::string name = ProgramFileName();
    return name.empty() ? "cardread" : name;
}

std::string Dump(const Json& record) { return record.dump(-1, ' ', false, Json::error_handler_t::replace); }

int ReadOnce(Session& session) {
    const Attempt attempt = session.Read();
    if (attempt.record) PrintLine(Dump(*attempt.record));
    PrintProblem(attempt.problem);
    return ExitCode(attempt.status);
}

int Watch(Session& session, StopFlag& stop) {
    RunWatch(session, stop, [](const WatchStep& step) {
        if (step.record) PrintLine(Dump(*step.record));
        PrintProblem(step.problem);
    });
    return ExitCode(ExitStatus::CardRead);
}

}  // namespace

void PrintLine(const std::string& line) {
    const std::string whole = line + '\n';
    std::fflush(stdout);
    WriteAll(STDOUT_FILENO, whole.data(), whole.size());
}

std::string PreparePhotoDir(const std::optional<std::string>& requested, const std::string& programDir) {
    if (!requested) return programDir;
    std::error_code error;
    // The record names the files by full path, whatever the working directory.
    std::string dir = std::filesystem::absolute(*requested, error).lexically_normal().string();
    if (error) throw Error(messages::PhotoDirUnusable(*requested, error.message()));
    std::filesystem::create_directories(dir, error);
    if (error) throw Error(messages::PhotoDirUnusable(dir, error.message()));
    if (dir.back() != '/') dir += '/';
    // Asking the kernel by creating a file: access() would answer for root
    // as if read-only mounts and immutable directories did not exist.
    std::string probe = dir + ".cardread-probe-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) throw Error(messages::PhotoDirUnusable(dir, std::strerror(errno)));
    ::close(fd);
    ::unlink(probe.c_str());
    return dir;
}

int RunProgram(const std::vector<std::string>& args) {
    Options options;
    try {
        options = ParseOptions(args);
    } catch (const UsageError& error) {
        std::cerr << "cardread: " << error.what() << '\n' << messages::Usage << std::endl;
        return ExitCode(ExitStatus::Usage);
    }
    if (options.mode == Mode::Help) {
        std::cout << messages::Usage << "\n\n" << messages::Help << std::flush;
        return 0;
    }
    if (options.mode == Mode::Version) {
        std::cout << "cardread " << CARDREADER_VERSION << std::endl;
        return 0;
    }

    // Before any thread exists, so that every later one has the signals blocked.
    StopFlag stop;
    std::optional<StopOnSignals> signals;
    if (options.mode != Mode::Once) signals.emplace(stop);

    std::unique_ptr<DeviceLibraries> devices;
    PhotoSettings photo;
    try {
        const std::string programDir = ProgramDir();
        devices = DeviceLibraries::Bind(programDir);
        photo.enabled = !options.noPhoto;
        if (photo.enabled) {
            photo.dir = PreparePhotoDir(options.photoDir, programDir);
            RemoveStaleTemporaryFiles(photo.dir);
        }
    } catch (const Error& error) {
        std::cerr << ShownProgramName() << ": " << ReportedText(error.message()) << std::endl;
        return ExitCode(ExitStatus::StartupFailed);
    }

    if (options.mode == Mode::Once) {
        Session session(*devices, *devices, photo);
        return ReadOnce(session);
    }
    if (options.mode == Mode::Serve) return Serve(*devices, photo, options, stop);
    Session session(*devices, *devices, photo, [&stop](std::chrono::milliseconds pause) { stop.WaitFor(pause); });
    return Watch(session, stop);
}

}  // namespace cardreader::cli
