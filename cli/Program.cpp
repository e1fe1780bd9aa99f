// Start-up, the one-shot read, the reader's identity and the watch loop of cardread.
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

#include "carddata/Error.h"
#include "cli/BrowserPolicy.h"
#include "cli/CardReading.h"
#include "cli/Messages.h"
#include "cli/Options.h"
#include "cli/PolicyRecord.h"
#include "cli/Record.h"
#include "cli/Serve.h"
#include "cli/Stop.h"
#include "cli/Watch.h"
#include "reading/DeviceBinding.h"
#include "reading/ErrorText.h"
#include "reading/Installation.h"
#include "reading/PhotoExport.h"
#include "reading/Policy.h"
#include "reading/ProgramDir.h"

#ifndef CARDREADER_VERSION
#error "CARDREADER_VERSION must be defined by the build"
#endif

// Clang says so only through __has_feature.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CARDREADER_CLANG_ASAN 1
#endif
#endif
#ifndef CARDREADER_CLANG_ASAN
#define CARDREADER_CLANG_ASAN 0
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

void PrintDiagnostics(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) PrintDiagnostic(line);
}

// The attempt's record on standard output and its lines on standard error;
// its status, or 74 when the record could not be written.
int Finish(const Attempt& attempt, StopFlag& stop) {
    const std::optional<std::string> failure = attempt.record ? PrintLine(Dump(*attempt.record), stop) : std::nullopt;
    PrintDiagnostics(attempt.remarks);
    PrintDiagnostic(attempt.note, Priority::Refusal);
    PrintDiagnostic(attempt.problem);
    if (failure) {
        PrintDiagnostic(*failure);
        return ExitCode(ExitStatus::OutputFailed);
    }
    return ExitCode(attempt.status);
}

// A one-shot read has nothing left to undo once its record and its lines are
// out: the process ends here, the libraries left loaded and the signal
// thread unjoined, since tearing them down would only keep whoever waits for
// it waiting. A sanitized build returns and ends as any program does, so
// that its leak check still runs.
int EndOneShot(int status) {
#if !defined(__SANITIZE_ADDRESS__) && !CARDREADER_CLANG_ASAN
    FlushDiagnostics();
    std::fflush(nullptr);
    ::_exit(status);
#endif
    return status;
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

int Watch(ReaderSession& session, const ReadOptions& options, StopFlag& stop) {
    std::optional<std::string> failure;
    RunWatch(session, options, stop, [&](const WatchStep& step) {
        failure = step.record ? PrintLine(Dump(*step.record), stop) : ReaderOfOutputGone();
        PrintDiagnostics(step.remarks);
        PrintDiagnostic(step.note, Priority::Refusal);
        PrintDiagnostic(step.problem);
        return !failure;
    });
    if (!failure) return ExitCode(ExitStatus::CardRead);
    PrintDiagnostic(*failure);
    return ExitCode(ExitStatus::OutputFailed);
}

// The reader is usable when its find answers as a reader does, card or no
// card; otherwise the find's status, as a read would give it, and no
// object: a library file and a list of functions say nothing of a reader
// that does not answer. A module ID that cannot be read is null, with a line.
int PrintReaderInfo(ReaderSession& session, const std::string& readerFile, StopFlag& stop) {
    return Finish(ReaderInfoAttempt(session.Identify(), session.reader(), readerFile), stop);
}

int PrintPolicy(const Policy& policy) {
    StopFlag never;
    if (const std::optional<std::string> failure = PrintLine(Dump(PolicyRecord(policy)), never)) {
        PrintDiagnostic(*failure);
        return ExitCode(ExitStatus::OutputFailed);
    }
    return 0;
}

}  // namespace

std::optional<std::string> PrintLine(const std::string& line, StopFlag& stop) {
    const std::string whole = line + '\n';
    std::fflush(stdout);
    // A file is read later, by someone who cannot tell a cut record from a
    // whole one: what a failed write left is taken out again. A pipe or a
    // terminal has passed it on already.
    struct stat out {};
    const bool file = ::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode);
    const off_t at = file ? ::lseek(STDOUT_FILENO, 0, SEEK_CUR) : -1;
    const bool appending = file && (::fcntl(STDOUT_FILENO, F_GETFL) & O_APPEND) != 0;
    const WriteResult result = WriteUnlessStopped(STDOUT_FILENO, whole, stop);
    if (result.kind != WriteResult::Failed) return std::nullopt;
    if (result.error != 0) return messages::OutputFailed(std::strerror(result.error));
    // Written over what the file held: nothing a cut could undo.
    const bool atEnd = appending || (at >= 0 && at >= out.st_size);
    if (!file || !atEnd) return messages::OutputFailed(messages::RecordCut(result.written, whole.size()));
    if (::ftruncate(STDOUT_FILENO, out.st_size) != 0)
        return messages::OutputFailed(messages::RecordCutNotUndone(result.written, whole.size(), std::strerror(errno)));
    if (!appending) ::lseek(STDOUT_FILENO, at, SEEK_SET);
    return messages::OutputFailed(
        messages::RecordCutAndUndone(result.written, whole.size(), static_cast<long long>(out.st_size)));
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
    // main.cpp took the signals in hand before anything of ours ran; the
    // same again here for a caller that is not that main (the tests).
    TakeSignalsInHand();
    HoldClosedStandardDescriptors();

    Options options;
    try {
        options = ParseOptions(args);
    } catch (const UsageError& error) {
        PrintDiagnostic(error.what() + ("\n" + std::string(messages::Usage)));
        return ExitCode(ExitStatus::Usage);
    }
    if (options.mode == Mode::Help || options.mode == Mode::Version) {
        const std::string text = options.mode == Mode::Help
                                     ? std::string(messages::Usage) + "\n\n" + std::string(messages::Help) +
                                           "\nThe photo files go " + std::string(PhotoPlace(BuildLayout())) + ".\n"
                                     : std::string(messages::ProgramName) + " " + CARDREADER_VERSION + "\n";
        if (WriteAll(STDOUT_FILENO, text.data(), text.size())) return 0;
        PrintDiagnostic(messages::OutputFailed(std::strerror(errno)));
        return ExitCode(ExitStatus::OutputFailed);
    }
    if (options.mode == Mode::BrowserPolicy) return PrintBrowserPolicy(options);
    // The desk's policy governs everything after it; a bad line ends the
    // start as a bad serve.conf does.
    LoadedPolicy policy;
    try {
        policy = LoadPolicy(ProgramDir());
    } catch (const Error& error) {
        PrintLogLine(ShownProgramName() + ": " + ReportedText(error.message()));
        return ExitCode(ExitStatus::StartupFailed);
    }
    for (const std::string& line : policy.ignored) PrintDiagnostic(line);
    if (options.mode == Mode::Policy) return PrintPolicy(policy.policy);

    // Refused as the service will refuse them, before the devices are bound.
    ServeSetup serveSetup;
    serveSetup.userPages = policy.policy.userPages.value ? UserPages::Read : UserPages::Ignored;
    if (options.mode == Mode::CheckConfig) return CheckServeConfig(options.configFile, serveSetup.userPages);
    if (options.mode == Mode::Serve)
        if (const std::optional<int> refused = PrepareServe(options, serveSetup)) return *refused;

    // A one-shot read ends on a signal as any command does, except that a
    // photo stage under way is finished first, so no file of it is left
    // half-written. Before any other thread exists.
    StopFlag stop;
    const bool oneShot = options.mode == Mode::Once || options.mode == Mode::ReaderInfo;
    const StopOnSignals signals(stop, oneShot ? FirstStop::EndProcess : FirstStop::Request);

    std::unique_ptr<DeviceLibraries> devices;
    PhotoSettings photo;
    std::string readerFile;
    try {
        const std::string programDir = ProgramDir();
        devices = DeviceLibraries::Bind(programDir);
        // Found out now, not at the first card: the user asked for what
        // this library cannot give.
        if ((options.fingerprint || options.allowFingerprint) && !devices->Offers(OptionalFunction::ReadBaseFPMsg))
            throw Error(messages::FunctionMissing(devices->ReaderFile(),
                                                  OptionalFunctionName(OptionalFunction::ReadBaseFPMsg),
                                                  options.fingerprint ? "--fingerprint" : "--allow-fingerprint"));
        photo.enabled = !options.noPhoto && options.mode != Mode::ReaderInfo;
        if (photo.enabled) {
            photo.dir = PreparePhotoDir(options.photoDir, programDir);
            RemoveStaleTemporaryFiles(photo.dir);
        }
        readerFile = devices->ReaderFile();
    } catch (const Error& error) {
        PrintLogLine(ShownProgramName() + ": " + ReportedText(error.message()));
        return ExitCode(ExitStatus::StartupFailed);
    }

    // One session for the mode: a one-shot read waits out the pause after
    // no card as the window does; the watch and the service cut it short at a stop.
    ReadCommand::Pause pause = &ReadCommand::Sleep;
    if (!oneShot) pause = [&stop](std::chrono::milliseconds wait) { stop.WaitFor(wait); };
    const std::unique_ptr<ReaderSession> session = CardreadSession(std::move(devices), photo, std::move(pause));
    const FingerprintRead fingerprints = options.fingerprint ? FingerprintRead::Read : FingerprintRead::Skipped;
    switch (options.mode) {
        case Mode::ReaderInfo: return EndOneShot(PrintReaderInfo(*session, readerFile, stop));
        case Mode::Once: {
            const ReadResult result = session->Read(CardreadReadOptions(fingerprints, photo));
            return EndOneShot(Finish(AttemptOf(result, session->reader().Simulated()), stop));
        }
        case Mode::Serve: return Serve(*session, readerFile, photo, options, stop, std::move(serveSetup));
        default: return Watch(*session, CardreadReadOptions(fingerprints, photo), stop);
    }
}

}  // namespace cardreader::cli
