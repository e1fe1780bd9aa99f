// Stop signals at the edges of cardread's life, placed exactly by tracing the
// child from system call to system call: the first moment the program can
// hold one, and the middle of a one-shot read's photo stage. The child is
// stopped only in its main thread; the signal thread runs on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>

#include "cli/Process.h"
#include "reading/FileDescriptor.h"
#include "support/Unsupported.h"

namespace cardreader::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A mask from /proc/PID/status ("SigBlk", "ShdPnd"), as bits by signal - 1.
std::uint64_t StatusMask(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0) return std::stoull(line.substr(name.size() + 1), nullptr, 16);
    return 0;
}
bool Has(std::uint64_t mask, int signal) { return (mask >> (signal - 1)) & 1; }

// Some thread of pid is asleep for at least half a minute: the simulated
// reader's minute-long delay, so the process is inside a reader call. Asked
// of the kernel by where the thread waits and for how long, not by system
// call number: under an emulator the numbers are the machine's, not ours.
bool InReaderDelay(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const FileDescriptor mem(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    std::error_code error;
    for (const auto& task : fs::directory_iterator(proc + "/task", error)) {
        std::string wchan;
        std::getline(std::ifstream(task.path() / "wchan"), wchan);
        if (wchan.find("nanosleep") == std::string::npos) continue;
        // nanosleep takes the time first, clock_nanosleep third.
        std::ifstream in(task.path() / "syscall");
        std::string number;
        std::uint64_t args[3] = {};
        in >> number >> std::hex >> args[0] >> args[1] >> args[2];
        for (const std::uint64_t at : {args[0], args[2]}) {
            timespec wanted{};
            if (::pread(mem.get(), &wanted, sizeof wanted, static_cast<off_t>(at)) == sizeof wanted &&
                wanted.tv_sec >= 30)
                return true;
        }
    }
    return false;
}

// The child, started with PTRACE_TRACEME, from its exec on.
class Traced {
public:
    explicit Traced(pid_t pid) : pid_(pid) {
        int status = 0;
        ok_ = ::waitpid(pid_, &status, 0) == pid_ && WIFSTOPPED(status) &&
              ::ptrace(PTRACE_SETOPTIONS, pid_, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) == 0;
    }
    bool ok() const { return ok_; }

    // Runs to the entry of the next system call for which `here` is true
    // (then `entry` holds it), or with `exit` to that call's return; false
    // when the child ended or tracing failed first.
    bool RunTo(const std::function<bool(const __ptrace_syscall_info&)>& here, bool exit = false) {
        for (bool found = false;;) {
            __ptrace_syscall_info info{};
            if (!Step(info)) return false;
            if (info.op == PTRACE_SYSCALL_INFO_ENTRY && !found) {
                found = here(info);
                if (found) entry = info;
                if (found && !exit) return true;
            } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && found) {
                return true;
            }
        }
    }

    // Lets the child go on untraced.
    void Detach() { ::ptrace(PTRACE_DETACH, pid_, 0, 0); }

    // A NUL-terminated string in the child's memory.
    std::string StringAt(std::uint64_t address) const {
        std::string text;
        const FileDescriptor mem(::open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
        char c = 0;
        while (text.size() < 4096 && ::pread(mem.get(), &c, 1, static_cast<off_t>(address + text.size())) == 1 && c != 0)
            text += c;
        return text;
    }

    __ptrace_syscall_info entry{};

private:
    bool Step(__ptrace_syscall_info& info) {
        for (int signal = 0;;) {
            if (::ptrace(PTRACE_SYSCALL, pid_, 0, signal) != 0) return false;
            int status = 0;
            if (::waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) return false;
            if (WSTOPSIG(status) == (SIGTRAP | 0x80))
                return ::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) > 0;
            // A signal for the child: passed on as it came.
            signal = WSTOPSIG(status);
        }
    }

    pid_t pid_;
    bool ok_ = false;
};

// Why ptrace cannot follow a child here from system call to system call as
// this program numbers them, or nothing when it can. Not under qemu-user,
// which emulates no ptrace: the child would run on untraced and a wait for
// its first stop would never end. Nor where the kernel's policy (Yama, a
// container's seccomp) refuses tracing.
std::string WhyPtraceCannotFollow() {
    const pid_t pid = ::fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, 0, 0) != 0) ::_exit(errno);
        ::raise(SIGSTOP);
        ::syscall(SYS_getppid);
        ::_exit(0);
    }
    std::string why;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return std::string("waitpid: ") + std::strerror(errno);
    if (WIFEXITED(status)) return std::string("ptrace(PTRACE_TRACEME): ") + std::strerror(WEXITSTATUS(status));
    if (::ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0)
        why = std::string("ptrace(PTRACE_SETOPTIONS): ") + std::strerror(errno);
    // A handful of calls lie between the stop and the exit; getppid is ours.
    bool seen = false;
    for (int stops = 0; why.empty() && !seen && stops < 64; ++stops) {
        if (::ptrace(PTRACE_SYSCALL, pid, 0, 0) != 0 || ::waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status)) {
            why = "the traced child ran to its end without stopping at its own system calls";
            break;
        }
        __ptrace_syscall_info info{};
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
        if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0)
            why = std::string("ptrace(PTRACE_GET_SYSCALL_INFO): ") + std::strerror(errno);
        else
            seen = info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_getppid;
    }
    if (why.empty() && !seen) why = "the traced child's system calls are not numbered as this program's";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return why;
}

// Asked once per run: the answer is the machine's.
const std::string& PtraceRefusal() {
    static const std::string why = WhyPtraceCannotFollow();
    return why;
}

#define SKIP_UNLESS_PTRACE_FOLLOWS()                                                                 \
    do {                                                                                             \
        if (!PtraceRefusal().empty())                                                                \
            CARDREADER_SKIP_UNSUPPORTED_HERE("ptrace cannot follow a child here: " + PtraceRefusal()); \
    } while (false)

ChildSetup TracedFromExec() {
    ChildSetup setup;
    setup.beforeExec = [] {
        ::signal(SIGPIPE, SIG_DFL);
        ::ptrace(PTRACE_TRACEME, 0, 0, 0);
    };
    return setup;
}

// Waits until the signal thread has taken the signal sent to the process.
bool Taken(pid_t pid, int signal) { return WaitUntil([&] { return !Has(StatusMask(pid, "ShdPnd"), signal); }, 20s); }

std::vector<std::string> HiddenFiles(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().front() == '.') names.push_back(entry.path().filename().string());
    return names;
}

// The newer architectures (arm64, loong64) have only renameat2, some not even renameat.
bool IsRename(const __ptrace_syscall_info& call) {
#ifdef SYS_rename
    if (call.entry.nr == SYS_rename) return true;
#endif
#ifdef SYS_renameat
    if (call.entry.nr == SYS_renameat) return true;
#endif
    return call.entry.nr == SYS_renameat2;
}
// renameat and renameat2 both take the new name fourth.
std::uint64_t RenameTarget(const __ptrace_syscall_info& call) {
#ifdef SYS_rename
    if (call.entry.nr == SYS_rename) return call.entry.args[1];
#endif
    return call.entry.args[3];
}

// The signal comes the moment the first blocking of the stop signals has
// returned: before any constructor of ours and before main. Only the
// dynamic loader ran before it (the README gives the time it takes).
TEST(Signals, OneAtTheFirstMomentItCanBeHeldEndsEachModeAsItsOwn) {
    SKIP_UNLESS_PTRACE_FOLLOWS();
    struct Row {
        std::vector<std::string> args;
        int status;
    } const rows[] = {
        {{"--watch"}, 0},
        {{"--serve", "127.0.0.1:0"}, 0},
        {{}, 128 + SIGTERM},  // a one-shot read ends as any command does
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args.empty() ? "one-shot" : row.args[0]);
        TempDir dir;
        Child child(InstallCardread(dir.path()), row.args, {}, TracedFromExec());
        Traced traced(child.pid());
        ASSERT_TRUE(traced.ok());
        ASSERT_TRUE(traced.RunTo(
            [&](const __ptrace_syscall_info& call) {
                return call.entry.nr == SYS_rt_sigprocmask && call.entry.args[0] == SIG_BLOCK;
            },
            true));
        while (!Has(StatusMask(child.pid(), "SigBlk"), SIGTERM))
            ASSERT_TRUE(traced.RunTo([](const __ptrace_syscall_info& call) { return call.entry.nr == SYS_rt_sigprocmask; }, true));
        child.Signal(SIGTERM);
        traced.Detach();
        const Finished run = child.Wait(30s);
        EXPECT_EQ(run.status, row.status) << run.err;
        if (row.status != 0) {
            EXPECT_EQ(run.out, "");
        }
        EXPECT_THAT(HiddenFiles(dir.path()), testing::IsEmpty());
    }
}

// The watch inside a reader call that takes a minute: the first signal waits
// for the call to return, the second ends the process at once.
TEST(Signals, ASecondSignalEndsAWatchStuckInTheReaderAtOnce) {
    TempDir dir;
    Child child(InstallCardread(dir.path()), {"--watch"}, {{"SIMREADER_DELAY_MS", "60000"}});
    // Inside the reader's call, or the first signal would end the watch between calls.
    ASSERT_TRUE(WaitUntil([&] { return InReaderDelay(child.pid()); }, 20s));
    child.Signal(SIGTERM);
    ASSERT_TRUE(Taken(child.pid(), SIGTERM));
    child.Signal(SIGINT);
    // Well before the call returns; were it not ended, Wait would kill it (137).
    const Finished run = child.Wait(30s);
    EXPECT_EQ(run.status, 128 + SIGINT);
    EXPECT_EQ(run.out, "");
}

// A one-shot read stopped in the middle of its photo stage (picture.wlt
// about to be renamed into place): the first stop signal lets the stage
// finish, so its files are whole, then ends the read without a record; a
// second one ends it at once.
TEST(Signals, AOneShotReadFinishesItsPhotoStageThenEndsAndASecondSignalEndsItAtOnce) {
    SKIP_UNLESS_PTRACE_FOLLOWS();
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        for (const bool second : {false, true}) {
            SCOPED_TRACE(std::to_string(signal) + (second ? ", then SIGINT" : ""));
            TempDir dir;
            Child child(InstallCardread(dir.path()), {}, {}, TracedFromExec());
            Traced traced(child.pid());
            ASSERT_TRUE(traced.ok());
            ASSERT_TRUE(traced.RunTo([&](const __ptrace_syscall_info& call) {
                return IsRename(call) && traced.StringAt(RenameTarget(call)).ends_with("/picture.wlt");
            }));
            child.Signal(signal);
            ASSERT_TRUE(Taken(child.pid(), signal));
            if (second) {
                child.Signal(SIGINT);
                // It ends with its main thread still held here.
                const Finished run = child.Wait(30s);
                EXPECT_EQ(run.status, 128 + SIGINT);
                EXPECT_EQ(run.out, "");
                continue;
            }
            traced.Detach();
            const Finished run = child.Wait(30s);
            EXPECT_EQ(run.status, 128 + signal) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_GT(fs::file_size(dir.path() / "110105199003151239陈思远.bmp"), 0u);
            EXPECT_GT(fs::file_size(dir.path() / "110105199003151239陈思远.jpg"), 0u);
            EXPECT_FALSE(fs::exists(dir.path() / "Picture.bmp"));
            EXPECT_THAT(HiddenFiles(dir.path()), testing::IsEmpty());
        }
    }
}

}  // namespace
}  // namespace cardreader::test
