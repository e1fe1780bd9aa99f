// Binding the two device libraries: where they are looked for, and what a
// person is told when one is missing or incomplete.
#include "reading/DeviceBinding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include "carddata/CardText.h"
#include "carddata/Error.h"
#include "reading/ReadCommand.h"
#include "support/RecordingView.h"
#include "support/TempDir.h"

namespace cardreader {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using test::TempDir;

const fs::path BinDir = CARDREADER_BIN_DIR;

// A folder build's search, whatever layout this build has: the suite binds
// the libraries it built or copied, never an installed system's.
LibrarySearch Beside(const std::string& dir) { return LibrarySearchFor(Layout::Folder, dir); }

void CopyLibrary(const fs::path& from, const fs::path& dir, std::string_view as) {
    fs::copy_file(from, dir / as, fs::copy_options::overwrite_existing);
}

template <typename Where>
std::string BindError(const Where& where) {
    try {
        DeviceLibraries::Bind(where);
    } catch (const Error& error) {
        return error.message();
    }
    return "bound";
}

TEST(DeviceBinding, LoadsBothLibrariesFromTheProgramDirectory) {
    TempDir dir;
    CopyLibrary(BinDir / ReaderLibraryName, dir.path(), ReaderLibraryName);
    CopyLibrary(BinDir / DecoderLibraryName, dir.path(), DecoderLibraryName);

    auto devices = DeviceLibraries::Bind(Beside(dir.dir()));
    std::array<unsigned char, FindBufferSize> find{};
    EXPECT_EQ(devices->StartFindIDCard(ReaderPort, find.data(), OpenFlag), FindCardFound);
    char missing[] = "/nonexistent/picture.wlt";
    EXPECT_NE(devices->GetBmp(missing, GetBmpKind), GetBmpSuccess);
}

TEST(DeviceBinding, MissingLibraryNamesItAndWhereItWasLookedFor) {
    TempDir dir;
    EXPECT_THAT(BindError(Beside(dir.dir())),
                AllOf(HasSubstr("libsdtapi.so"), HasSubstr(dir.dir()), HasSubstr("system's library path")));

    CopyLibrary(BinDir / ReaderLibraryName, dir.path(), ReaderLibraryName);
    EXPECT_THAT(BindError(Beside(dir.dir())), AllOf(HasSubstr("libwltrs.so"), HasSubstr(dir.dir())));
}

TEST(DeviceBinding, MissingFunctionIsNamed) {
    TempDir dir;
    // The decoder exports none of the reader's functions.
    CopyLibrary(BinDir / DecoderLibraryName, dir.path(), ReaderLibraryName);
    CopyLibrary(BinDir / DecoderLibraryName, dir.path(), DecoderLibraryName);
    EXPECT_THAT(BindError(Beside(dir.dir())), AllOf(HasSubstr("SDT_StartFindIDCard"), HasSubstr("libsdtapi.so")));
}

TEST(DeviceBinding, NeverLoadsFromTheWorkingDirectory) {
    TempDir libraries;
    TempDir empty;
    CopyLibrary(BinDir / ReaderLibraryName, libraries.path(), ReaderLibraryName);
    CopyLibrary(BinDir / DecoderLibraryName, libraries.path(), DecoderLibraryName);
    const fs::path before = fs::current_path();
    fs::current_path(libraries.path());
    const std::string error = BindError(Beside(empty.dir()));
    fs::current_path(before);
    EXPECT_THAT(error, HasSubstr("Cannot load libsdtapi.so"));
}

// A reader library beside the program that may lack the optional functions.
std::unique_ptr<DeviceLibraries> BindReader(const TempDir& dir, const fs::path& reader) {
    CopyLibrary(reader, dir.path(), ReaderLibraryName);
    CopyLibrary(BinDir / DecoderLibraryName, dir.path(), DecoderLibraryName);
    return DeviceLibraries::Bind(dir.dir());
}

TEST(DeviceBindingOptional, ALibraryWithoutThemBindsAndOffersNone) {
    TempDir dir;
    const auto devices = BindReader(dir, TEST_READER_REQUIRED);
    EXPECT_EQ(devices->ReaderFile(), dir.dir() + std::string(ReaderLibraryName));
    for (const OptionalFunction function : OptionalFunctions) {
        SCOPED_TRACE(OptionalFunctionName(function));
        EXPECT_FALSE(devices->Offers(function));
    }
    // A caller that does not ask first is refused, not sent through null.
    std::array<unsigned char, AppendedAddressBufferSize> address{};
    unsigned int length = 0;
    EXPECT_NE(devices->ReadNewAppMsg(ReaderPort, address.data(), &length, OpenFlag), ReaderSuccess);
    std::vector<Overrun> overruns;
    EXPECT_EQ(ReadModuleId(*devices, overruns).outcome, ExtraOutcome::NotOffered);
}

TEST(DeviceBindingOptional, ALibraryWithThemIsCalledThroughEach) {
    TempDir dir;
    const auto devices = BindReader(dir, TEST_READER_OPTIONAL);
    for (const OptionalFunction function : OptionalFunctions) {
        SCOPED_TRACE(OptionalFunctionName(function));
        EXPECT_TRUE(devices->Offers(function));
    }

    std::vector<Overrun> overruns;
    const ModuleId id = ReadModuleId(*devices, overruns);
    EXPECT_TRUE(overruns.empty());
    EXPECT_EQ(id.outcome, ExtraOutcome::Read);
    EXPECT_EQ(id.text, "05.01-20231217-0000000001-0123456789");

    std::array<unsigned char, AppendedAddressBufferSize> address{};
    unsigned int addressLength = 0;
    EXPECT_EQ(devices->ReadNewAppMsg(ReaderPort, address.data(), &addressLength, OpenFlag), ReaderSuccess);
    EXPECT_EQ(addressLength, AppendedAddressBytes);
    EXPECT_EQ(Ucs2ToNarrow(std::span(address).first(6)), "朝阳区");

    std::array<unsigned char, TextBufferSize> text{};
    std::array<unsigned char, PhotoBufferSize> photo{};
    std::array<unsigned char, FingerprintBufferSize> fingerprint{};
    unsigned int textLength = 0, photoLength = 0, fingerprintLength = 0;
    EXPECT_EQ(devices->ReadBaseFPMsg(ReaderPort, text.data(), &textLength, photo.data(), &photoLength,
                                     fingerprint.data(), &fingerprintLength, OpenFlag),
              ReaderSuccess);
    EXPECT_EQ(fingerprintLength, FingerprintBytes);
    EXPECT_EQ(fingerprint[511], 0x46);
}

// The installed layout's two places, made here: the admin directory, where a
// vendor's libraries go, is searched before the simulator's.
TEST(DeviceBinding, TheAdminDirectoryWinsOverTheSimulators) {
    TempDir admin;
    TempDir simulator;
    const LibrarySearch search{{admin.dir(), simulator.dir()}, false};
    const auto place = [](const TempDir& dir, bool working) {
        // The decoder exports none of the reader's functions: a library of
        // that name that cannot bind tells which one was taken.
        CopyLibrary(BinDir / (working ? ReaderLibraryName : DecoderLibraryName), dir.path(), ReaderLibraryName);
        CopyLibrary(BinDir / DecoderLibraryName, dir.path(), DecoderLibraryName);
    };
    place(admin, true);
    place(simulator, false);
    EXPECT_EQ(BindError(search), "bound");

    place(admin, false);
    place(simulator, true);
    EXPECT_THAT(BindError(search), HasSubstr("loaded from " + admin.dir() + "libsdtapi.so"));

    // The simulator's removed: the admin directory's alone is enough.
    place(admin, true);
    fs::remove(simulator.path() / ReaderLibraryName);
    fs::remove(simulator.path() / DecoderLibraryName);
    EXPECT_EQ(BindError(search), "bound");
}

// The window's box and cardread's exit-1 line: the places in the order tried,
// each with the loader's reason; an installed build's list has no system path.
TEST(DeviceBinding, MissingLibraryMessageListsEveryPlaceLookedIn) {
    TempDir admin;
    TempDir simulator;
    const std::string error = BindError(LibrarySearch{{admin.dir(), simulator.dir()}, false});
    EXPECT_THAT(error, testing::MatchesRegex("Cannot load libsdtapi.so: looked in " + admin.dir() + " \\(.*" +
                                             admin.dir() + "libsdtapi.so.*\\) and in " + simulator.dir() +
                                             " \\(.*\\)"));
    EXPECT_THAT(error, testing::Not(HasSubstr("system's library path")));
}

class NoPhoto : public PhotoStage {
public:
    PhotoOutcome Run(std::span<const std::uint8_t>, std::string_view, std::string_view, CardView&) override {
        return {};
    }
};

// The stand-in says what it is; a library without its marker (the base-only
// copy stands for a vendor's) is taken for a real reader.
TEST(DeviceBinding, OnlyTheSimulatedReaderIsSimulated) {
    EXPECT_TRUE(DeviceLibraries::Bind(Beside(BinDir.string() + "/"))->Simulated());
    TempDir dir;
    CopyLibrary(BinDir / "../devices/base-only" / ReaderLibraryName, dir.path(), ReaderLibraryName);
    CopyLibrary(BinDir / DecoderLibraryName, dir.path(), DecoderLibraryName);
    EXPECT_FALSE(DeviceLibraries::Bind(Beside(dir.dir()))->Simulated());
}

TEST(DeviceBinding, SimulatedReaderReadsItsBuiltInCardThroughTheBinding) {
    auto devices = DeviceLibraries::Bind(Beside(BinDir.string() + "/"));
    NoPhoto photo;
    test::RecordingView view;
    ReadCommand(*devices, photo, [](std::chrono::milliseconds) {}).Run(view);

    // The built-in card is devices/cards/han.card.
    ASSERT_EQ(view.log.size(), 2u);
    EXPECT_EQ(view.text(Display::Name), "陈思远");
    EXPECT_EQ(view.text(Display::Sex), "男");
    EXPECT_EQ(view.text(Display::Nation), "汉");
    EXPECT_EQ(view.text(Display::Birth), "1990年03月15日");
    EXPECT_EQ(view.text(Display::IdNumber), "110105199003151239");
    EXPECT_EQ(view.text(Display::Validity), "20180610-20380610");
}

}  // namespace
}  // namespace cardreader
