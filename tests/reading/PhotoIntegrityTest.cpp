// The photo files as other programs meet them: a process polling the
// directory while reads go on, and two copies of the tool sharing it. Both
// run the stand-in decoder for real, in forked processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "carddata/Error.h"
#include "reading/DeviceBinding.h"
#include "reading/PhotoExport.h"
#include "support/RecordingView.h"
#include "support/TempDir.h"

namespace cardreader {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using test::ReadBytes;
using test::TempDir;

const std::string BinDir = std::string(CARDREADER_BIN_DIR) + "/";
const fs::path Cards = fs::path(CARDREADER_SOURCE_DIR) / "devices" / "cards";

struct Holder {
    std::string number;
    std::string name;
    Bytes wlt;

    std::string Base() const { return PhotoBaseName(number, name); }
};

// One read's photo stage, as the read command runs it after the texts; a
// failure is an error, as the window would report it.
void Export(PhotoDecoder& decoder, const std::string& dir, const Holder& holder, test::RecordingView& view) {
    const PhotoOutcome outcome = PhotoExport(decoder, dir).Run(holder.wlt, holder.number, holder.name, view);
    if (outcome.kind == PhotoOutcome::Kind::Failed) throw Error(outcome.message);
}

struct Expected {
    Bytes bmp;
    Bytes jpg;
    RgbImage picture;
};

// What one undisturbed read of the holder leaves, made in a directory of its own.
Expected ExpectedFiles(PhotoDecoder& decoder, const Holder& holder) {
    TempDir alone;
    test::RecordingView view;
    Export(decoder, alone.dir(), holder, view);
    return {ReadBytes(alone.path() / (holder.Base() + ".bmp")), ReadBytes(alone.path() / (holder.Base() + ".jpg")),
            *view.picture};
}

// Runs `body` in a child process; its exit status is 0 when it returned true.
pid_t Spawn(const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        bool ok = false;
        try {
            ok = body();
        } catch (...) {
        }
        ::_exit(ok ? 0 : 1);
    }
    return pid;
}

int ExitStatus(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class PhotoIntegrity : public ::testing::Test {
protected:
    std::unique_ptr<DeviceLibraries> devices = DeviceLibraries::Bind(LibrarySearchFor(Layout::Folder, BinDir));
    TempDir dir;
};

// Two photos of one holder (a renewed card) in turn: every version of every
// file a poller manages to open is one complete version, never empty, cut
// short or the new bytes over the old tail.
TEST_F(PhotoIntegrity, APollerSeesOnlyCompleteVersionsOfEveryFile) {
    const Holder first{"11010119900101001X", "张三", ReadBytes(Cards / "han.wlt")};
    const Holder renewed{first.number, first.name, ReadBytes(Cards / "korean.wlt")};
    const Expected a = ExpectedFiles(*devices, first);
    const Expected b = ExpectedFiles(*devices, renewed);
    ASSERT_NE(a.jpg, b.jpg);

    const pid_t writer = Spawn([&] {
        test::RecordingView view;
        for (int i = 0; i < 1000; ++i) Export(*devices, dir.dir(), i % 2 == 0 ? first : renewed, view);
        return true;
    });

    const std::map<std::string, std::set<Bytes>> allowed{
        {"picture.wlt", {first.wlt, renewed.wlt}},
        {first.Base() + ".bmp", {a.bmp, b.bmp}},
        {first.Base() + ".jpg", {a.jpg, b.jpg}},
    };
    std::map<std::string, std::set<Bytes>> seen;
    std::vector<std::string> bad;
    int status = -1;
    while (status < 0) {
        int raw = 0;
        if (::waitpid(writer, &raw, WNOHANG) == writer) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128;
        for (const auto& [name, versions] : allowed) {
            std::error_code error;
            if (!fs::exists(dir.path() / name, error)) continue;
            const Bytes bytes = ReadBytes(dir.path() / name);
            if (versions.count(bytes) == 0) {
                if (bad.size() < 5) bad.push_back(name + " of " + std::to_string(bytes.size()) + " bytes");
            } else {
                seen[name].insert(bytes);
            }
        }
    }

    EXPECT_EQ(status, 0);
    EXPECT_THAT(bad, testing::IsEmpty());
    // The poller really watched the files change, or it proved nothing.
    for (const auto& [name, versions] : allowed) EXPECT_EQ(seen[name].size(), 2u) << name;
    EXPECT_THAT(test::TemporaryFiles(dir.path()), testing::IsEmpty());
}

// Two copies of the tool in one directory, reading different cards at the
// same time: each holder's picture reaches that holder's box and files only.
TEST_F(PhotoIntegrity, TwoCopiesInOneDirectoryNeverSwapPictures) {
    const Holder her{"11010119900101002X", "李四", ReadBytes(Cards / "han.wlt")};
    const Holder him{"320102198001010013", "王五", ReadBytes(Cards / "korean.wlt")};
    const Expected hers = ExpectedFiles(*devices, her);
    const Expected his = ExpectedFiles(*devices, him);

    auto copy = [&](const Holder& holder, const Expected& expected) {
        return Spawn([&] {
            test::RecordingView view;
            const fs::path jpg = dir.path() / (holder.Base() + ".jpg");
            for (int i = 0; i < 300; ++i) {
                Export(*devices, dir.dir(), holder, view);
                if (!view.picture || view.picture->rgb != expected.picture.rgb || ReadBytes(jpg) != expected.jpg)
                    return false;
            }
            return true;
        });
    };
    const pid_t first = copy(her, hers);
    const pid_t second = copy(him, his);

    EXPECT_EQ(ExitStatus(first), 0);
    EXPECT_EQ(ExitStatus(second), 0);
    EXPECT_EQ(ReadBytes(dir.path() / (her.Base() + ".bmp")), hers.bmp);
    EXPECT_EQ(ReadBytes(dir.path() / (him.Base() + ".bmp")), his.bmp);
    EXPECT_THAT(test::TemporaryFiles(dir.path()), testing::IsEmpty());
}

}  // namespace
}  // namespace cardreader
