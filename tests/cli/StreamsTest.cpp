// What a desk does to cardread's standard streams and limits: a stderr nobody
// reads or whose reader has gone, a file-size limit, a full disk. None of it
// may kill the program, hold up the service, or leave a broken record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "cli/Diagnostics.h"
#include "cli/Process.h"
#include "cli/RawHttp.h"

namespace cardreader::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Hidden files are what an interrupted stage leaves: ours and the decoder's.
std::vector<std::string> HiddenFiles(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().front() == '.') names.push_back(entry.path().filename().string());
    return names;
}

// Both ends of a pipe; the test holds the reading end and reads it or not.
struct Pipe {
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read = ends[0];
        write = ends[1];
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    std::string ReadAvailable() const {
        std::string text;
        char buffer[65536];
        for (pollfd p{read, POLLIN, 0}; ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;) {
            const ssize_t n = ::read(read, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        return text;
    }
    // Reads until text arrives; what was read.
    std::string ReadUntil(const std::string& text, std::chrono::milliseconds deadline) const {
        std::string got;
        WaitUntil([&] {
            got += ReadAvailable();
            return got.find(text) != std::string::npos;
        }, deadline);
        return got;
    }
    int Held() const {
        int bytes = 0;
        ::ioctl(read, FIONREAD, &bytes);
        return bytes;
    }
    int read = -1;
    int write = -1;
};

int PortOf(const std::string& startLine) {
    std::smatch match;
    return std::regex_search(startLine, match, std::regex(R"(serving on http://\S+:(\d+)/)")) ? std::stoi(match[1]) : 0;
}

ChildSetup DefaultSignals(ChildSetup setup) {
    setup.beforeExec = [] {
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGXFSZ, SIG_DFL);
    };
    return setup;
}

// A service whose stderr fills and stays full goes on answering, and a stop
// still ends it; once stderr takes lines again, it says how many it dropped.
TEST(Streams, AServiceWhoseStderrNobodyReadsGoesOnAndStops) {
    TempDir dir;
    Pipe err;
    // The smallest pipe the system makes: full after a few dozen log lines.
    ASSERT_GT(::fcntl(err.write, F_SETPIPE_SZ, 4096), 0);
    ChildSetup setup;
    setup.err = err.write;
    Child child(InstallCardread(dir.path()), {"--serve", "127.0.0.1:0", "--no-photo"}, {}, DefaultSignals(setup));
    ::close(err.write);
    err.write = -1;
    const int port = PortOf(err.ReadUntil("/\n", 30s));
    ASSERT_GT(port, 0);

    // Every log line is longer than 40 bytes: enough to fill the pipe and
    // the queue, and to drop a hundred lines or more.
    const auto capacity = static_cast<std::size_t>(::fcntl(err.read, F_GETPIPE_SZ));
    const std::size_t requests = (capacity + cli::DiagnosticQueueBytes) / 40 + 100;
    for (std::size_t answered = 0; answered < requests; ++answered)
        ASSERT_EQ(Get("127.0.0.1", port, "/health").status, 200) << "after " << answered << " answers";
    EXPECT_GT(static_cast<std::size_t>(err.Held()) + 256, capacity);
    // A read goes through the reader thread and back: it too is answered.
    EXPECT_EQ(Get("127.0.0.1", port, "/card").status, 200);

    // Read again: the lines queued come first, then the count of those
    // dropped, then the lines logged since.
    const std::string later = err.ReadUntil("them in time\n", 30s);
    EXPECT_EQ(Get("127.0.0.1", port, "/health").status, 200);
    EXPECT_THAT(later.substr(later.find("them in time\n")) + err.ReadUntil("/health", 30s), testing::HasSubstr("/health"));
    std::smatch dropped;
    ASSERT_TRUE(std::regex_search(later, dropped,
                                  std::regex(R"(cardread: (\d+) lines of standard error were dropped: it did not take them in time\n)")))
        << later;
    EXPECT_GE(std::stoi(dropped[1]), 100);

    // Full again, then a stop.
    for (std::size_t answered = 0; answered < requests; ++answered)
        ASSERT_EQ(Get("127.0.0.1", port, "/health").status, 200);
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(20s).status, 0);
}

// `cardread 2>&1 >/dev/null | true`: stderr's reader is gone before the
// first line. The line is lost; the program is not.
TEST(Streams, StderrWhoseReaderHasGoneLosesTheLineOnly) {
    TempDir dir;
    const fs::path program = InstallCardread(dir.path());
    {
        Pipe err;
        ::close(err.read);
        err.read = -1;
        ChildSetup setup;
        setup.err = err.write;
        const Finished run = test::Run(program, {"--no-photo"}, {{"SIMREADER_FAULT", "nocard"}}, DefaultSignals(setup));
        EXPECT_EQ(run.status, 2);
        const Finished read = test::Run(program, {"--no-photo"}, {}, DefaultSignals(setup));
        EXPECT_EQ(read.status, 0);
        EXPECT_EQ(nlohmann::json::parse(read.out)["id_number"], "110105199003151239");
    }
    // The service's start line and every request's log line go nowhere; the
    // port is found by trying.
    const int free = [] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        ::close(fd);
        return static_cast<int>(ntohs(a.sin_port));
    }();
    Pipe err;
    ::close(err.read);
    err.read = -1;
    ChildSetup setup;
    setup.err = err.write;
    Child child(program, {"--serve", "127.0.0.1:" + std::to_string(free), "--no-photo"}, {}, DefaultSignals(setup));
    ASSERT_TRUE(WaitUntil([&] { return Get("127.0.0.1", free, "/health").status == 200; }, 30s));
    EXPECT_EQ(Get("127.0.0.1", free, "/card").status, 200);
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(20s).status, 0);
}

// `ulimit -f`: the photo files do not fit. The read still gives its record,
// status 7, and no file of the stage stays behind; SIGXFSZ kills nothing.
TEST(Streams, AFileSizeLimitFailsThePhotoNotTheProgram) {
    for (const rlim_t limit : {rlim_t{0}, rlim_t{30 * 1024}}) {
        SCOPED_TRACE(limit);
        TempDir dir;
        const fs::path program = InstallCardread(dir.path());
        ChildSetup setup;
        setup.beforeExec = [limit] {
            ::signal(SIGXFSZ, SIG_DFL);
            const rlimit size{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &size);
        };
        const Finished run = test::Run(program, {}, {}, setup);
        EXPECT_EQ(run.status, 7) << run.err;
        EXPECT_THAT(run.err, testing::StartsWith("cardread: the photo could not be saved: "));
        ASSERT_FALSE(run.out.empty());
        EXPECT_EQ(nlohmann::json::parse(run.out)["photo"], nullptr);
        EXPECT_THAT(HiddenFiles(dir.path()), testing::IsEmpty());
    }
}

// A small file system of our own, mounted for the test and full but for
// what the test leaves.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& at) : at_(at) {
        fs::create_directory(at_);
        mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=8k,mode=0700") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

// Standard output a file on a full disk: the record's first bytes fit in the
// file's last page, the rest does not. The file is cut back to the records
// before, in both modes.
TEST(Streams, AFullDiskKeepsNoPartOfARecordInTheFile) {
    TempDir dir;
    const fs::path program = InstallCardread(dir.path());
    SmallDisk disk(dir.path() / "disk");
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << std::strerror(errno);
    const fs::path out = dir.path() / "disk" / "records.jsonl";
    // One page each: the filler takes the second, the records' file has 96
    // bytes of its page left.
    std::ofstream(dir.path() / "disk" / "filler", std::ios::binary) << std::string(4096, 'f');
    const std::string before = std::string(3999, 'x') + "\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--no-photo"},
                                                 std::vector<std::string>{"--watch", "--no-photo"}}) {
        SCOPED_TRACE(args[0]);
        std::ofstream(out, std::ios::binary | std::ios::trunc) << before;
        const int fd = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ChildSetup setup;
        setup.out = fd;
        const Finished run = test::Run(program, args, {}, setup);
        ::close(fd);
        EXPECT_EQ(run.status, 74);
        EXPECT_THAT(run.err, testing::MatchesRegex("cardread: standard output could not be written: the record was cut "
                                                   "after 96 of [0-9]+ bytes; the file is cut back to the 4000 bytes "
                                                   "it had before\n"));
        std::ifstream in(out, std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), before);
    }
}

}  // namespace
}  // namespace cardreader::test
