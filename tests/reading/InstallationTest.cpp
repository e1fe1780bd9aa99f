// Where a folder build and an installed build look for the device libraries
// and keep the photo files.
#include "reading/Installation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "carddata/Error.h"
#include "support/FileModes.h"
#include "support/TempDir.h"

namespace cardreader {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

using test::ModeOf;
using test::ScopedUmask;

TEST(Installation, LibrariesOfAnInstalledBuildComeFromTheAdminDirectoryThenTheSimulators) {
    const LibrarySearch installed = LibrarySearchFor(Layout::Installed, "/usr/bin/");
    EXPECT_THAT(installed.dirs, testing::ElementsAre(AdminLibraryDir(), SimulatorLibraryDir()));
    EXPECT_FALSE(installed.systemPath);
    EXPECT_EQ(AdminLibraryDir(), "/usr/local/lib/cardreader/");
    EXPECT_TRUE(SimulatorLibraryDir().ends_with("/cardreader/")) << SimulatorLibraryDir();

    const LibrarySearch folder = LibrarySearchFor(Layout::Folder, "/opt/cardreader/");
    EXPECT_THAT(folder.dirs, testing::ElementsAre("/opt/cardreader/"));
    EXPECT_TRUE(folder.systemPath);
}

TEST(Installation, AFolderBuildKeepsThePhotosBesideTheProgram) {
    EXPECT_EQ(PhotoDirFor(Layout::Folder, "/opt/cardreader/", "/x", "/home/x"), "/opt/cardreader/");
    if (BuildLayout() == Layout::Folder) {
        EXPECT_EQ(DefaultPhotoDir("/opt/cardreader/"), "/opt/cardreader/");
    }
}

TEST(Installation, AnInstalledBuildKeepsThePhotosInThePrivateDataDirectory) {
    TempDir home;
    const std::string xdg = home.dir() + "data";
    const std::string xdgWithSlash = xdg + "/";
    const struct {
        const char* label;
        const char* xdgDataHome;
        std::string expected;
    } cases[] = {
        {"XDG_DATA_HOME set", xdg.c_str(), xdg + "/cardreader/"},
        {"XDG_DATA_HOME with a slash", xdgWithSlash.c_str(), xdg + "/cardreader/"},
        {"XDG_DATA_HOME unset", nullptr, home.dir() + ".local/share/cardreader/"},
        {"XDG_DATA_HOME empty", "", home.dir() + ".local/share/cardreader/"},
        {"XDG_DATA_HOME relative", "data", home.dir() + ".local/share/cardreader/"},
    };
    const ScopedUmask open(0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(xdg);
        fs::remove_all(home.path() / ".local");
        EXPECT_EQ(PhotoDirFor(Layout::Installed, "/usr/bin/", c.xdgDataHome, home.dir().c_str()), c.expected);
        // The directory and every parent this call made are the user's alone.
        for (fs::path made = c.expected.substr(0, c.expected.size() - 1); made != home.path();
             made = made.parent_path())
            EXPECT_EQ(ModeOf(made), 0700u) << made;
        // A second start finds it and changes nothing.
        EXPECT_EQ(PhotoDirFor(Layout::Installed, "/usr/bin/", c.xdgDataHome, home.dir().c_str()), c.expected);
    }
    EXPECT_EQ(ModeOf(home.path()), 0700u);  // mkdtemp's; an existing parent keeps its mode
}

TEST(Installation, AnInstalledBuildWithoutAPlaceForPhotosSaysWhy) {
    TempDir home;
    fs::create_directories(home.path() / ".local");
    test::WriteBytes(home.path() / ".local" / "share", {1});  // a file where a directory belongs
    const auto error = [&](const char* xdg, const char* homeDir) -> std::string {
        try {
            PhotoDirFor(Layout::Installed, "/usr/bin/", xdg, homeDir);
        } catch (const Error& e) {
            return e.message();
        }
        return "no error";
    };
    EXPECT_EQ(error(nullptr, nullptr),
              "cannot write photos into $XDG_DATA_HOME/cardreader: neither XDG_DATA_HOME nor HOME is an absolute path");
    EXPECT_EQ(error(nullptr, home.dir().c_str()),
              "cannot write photos into " + home.dir() + ".local/share/cardreader/: Not a directory");
}

TEST(Installation, PrivateDirectoriesAreMadeWholeAndOnlyWhereMissing) {
    TempDir dir;
    const ScopedUmask strict(0777);  // not even the owner's bits would stay
    EXPECT_EQ(CreatePrivateDirectories(dir.dir() + "a/b/c/"), 0);
    EXPECT_EQ(ModeOf(dir.path() / "a"), 0700u);
    EXPECT_EQ(ModeOf(dir.path() / "a" / "b" / "c"), 0700u);
    fs::permissions(dir.path() / "a", fs::perms(0750));
    EXPECT_EQ(CreatePrivateDirectories(dir.dir() + "a//d"), 0);
    EXPECT_EQ(ModeOf(dir.path() / "a"), 0750u);
    EXPECT_EQ(ModeOf(dir.path() / "a" / "d"), 0700u);
    test::WriteBytes(dir.path() / "file", {1});
    EXPECT_EQ(CreatePrivateDirectories(dir.dir() + "file/x"), ENOTDIR);
}

}  // namespace
}  // namespace cardreader
