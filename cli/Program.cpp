// Start-up, the one-shot read and the watch loop of cardread.
#include "cli/Program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "carddata/Error.h"
#include "cli/Options.h"
#include "cli/Serve.h"
#include "cli/Session.h"
#include "cli/Stop.h"
#include "cli/Watch.h"
#include "reading/DeviceBinding.h"
#include "reading/ErrorText.h"
#include "reading/Installation.h"
#include "reading/Messages.h"
#include "reading/PhotoExport.h"
#include "reading/ProgramDir.h"

#ifndef CARDREADER_VERSION
#error "CARDREADER_VERSION must be defined by the build"
#endif

namespace cardreader::cli {

namespace {

// As the window names itself at a start-up failure; the failure may be that
// the executable's path cannot be read at all.
std::string ShownProgramName() {
    const std::string name = ProgramFileName();
    return name.empty() ? std::string(messages::ProgramName) : name;
}

std::string Dump(const Json& record) { return record.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A closed standard descriptor would be taken by the next file or socket we
// open, and a record meant for stdout would land in a photo file. /dev/null
// opened for reading holds the number, and a write to it fails with EBADF as
// it would on the closed descriptor.
void HoldClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", O_RDONLY);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

int ReadOnce(Session& session, StopFlag& stop) {
    const Attempt attempt = session.Read();
    const std::optional<std::string> failure = attempt.record ? PrintLine(Dump(*attempt.record), stop) : std::nullopt;
    PrintDiagnostic(attempt.problem);
    if (failure) {
        PrintDiagnostic(*failure);
        return ExitCode(ExitStatus::OutputFailed);
    }
    return ExitCode(attempt.status);
}

// With a card lying on the reader the watch writes nothing, so a pipe whose
// reader has gone (`cardread --watch | head -1`) would never give EPIPE; the
// pipe says so at once, and the watch ends as the write would have ended it.
std::optional<std::string> ReaderOfOutputGone() {
    struct stat out {};
    if (::fstat(STDOUT_FILENO, &out) != 0 || !S_ISFIFO(out.st_mode)) return std::nullopt;
    pollfd p{STDOUT_FILENO, 0, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0) return messages::OutputFailed(std::strerror(EPIPE));
    return std::nullopt;
}

int Watch(Session& session, StopFlag& stop) {
    std::optional<std::string> failure;
    RunWatch(session, stop, [&](const WatchStep& step) {
        failure = step.record ? PrintLine(Dump(*step.record), stop) : ReaderOfOutputGone();
        PrintDiagnostic(step.problem);
        return !failure;
    });
    if (!failure) return ExitCode(ExitStatus::CardRead);
    PrintDiagnostic(*failure);
    return ExitCode(ExitStatus::OutputFailed);
}

}  // namespace

std::optional<std::string> PrintLine(const std::string& line, StopFlag& stop) {
    const std::string whole = line + '\n';
    std::fflush(stdout);
    const WriteResult result = WriteUnlessStopped(STDOUT_FILENO, whole, stop);
    if (result.kind != WriteResult::Failed) return std::nullopt;
    if (result.error != 0) return messages::OutputFailed(std::strerror(result.error));
    return messages::OutputFailed(messages::RecordCut(result.written, whole.size()));
}

std::string PreparePhotoDir(const std::optional<std::string>& requested, const std::string& programDir) {
    if (!requested) return DefaultPhotoDir(programDir);
    std::error_code error;
    // The record names the files by full path, whatever the working directory.
    std::string dir = std::filesystem::absolute(*requested, error).lexically_normal().string();
    if (error) throw Error(messages::PhotoDirUnusable(*requested, error.message()));
    error = std::error_code(CreatePrivateDirectories(dir), std::generic_category());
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
    // First of all: a stop signal from here on waits for the watch or the
    // service to take it, however early it comes.
    const sigset_t signalsBefore = BlockStopSignals();
    HoldClosedStandardDescriptors();

    Options options;
    try {
        options = ParseOptions(args);
    } catch (const UsageError& error) {
        PrintDiagnostic(error.what() + ("\n" + std::string(messages::Usage)));
        return ExitCode(ExitStatus::Usage);
    }
    if (options.mode == Mode::Help) {
        std::cout << messages::Usage << "\n\n" << messages::Help << std::flush;
        return 0;
    }
    if (options.mode == Mode::Version) {
        std::cout << messages::ProgramName << " " << CARDREADER_VERSION << std::endl;
        return 0;
    }

    // A one-shot read ends on a signal as any command does.
    if (options.mode == Mode::Once) pthread_sigmask(SIG_SETMASK, &signalsBefore, nullptr);

    // Before any other thread exists, so that every later one has the signals blocked.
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
        return ReadOnce(session, stop);
    }
    if (options.mode == Mode::Serve) return Serve(*devices, photo, options, stop);
    Session session(*devices, *devices, photo, [&stop](std::chrono::milliseconds pause) { stop.WaitFor(pause); });
    return Watch(session, stop);
}

}  // namespace cardreader::cli
