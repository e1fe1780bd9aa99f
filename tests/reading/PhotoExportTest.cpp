// The photo stage's files in the program directory and what reaches the photo box.
#include "reading/PhotoExport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "carddata/Error.h"
#include "reading/AtomicFile.h"
#include "support/BmpFile.h"
#include "support/FileSizeLimit.h"
#include "support/RecordingView.h"
#include "support/FileModes.h"
#include "support/TempDir.h"

namespace cardreader {
namespace {

namespace fs = std::filesystem;
using test::Bmp24;
using test::ReadBytes;
using test::SolidImage;
using test::TempDir;
using test::WriteBytes;

// Stands in for the decoder: remembers what it was handed and leaves the
// scripted picture as "Picture.bmp" beside the photo file.
class FakeDecoder : public PhotoDecoder {
public:
    int result = GetBmpSuccess;
    bool writesPicture = true;
    RgbImage picture = SolidImage(3, 2, 10, 20, 30);

    std::vector<std::string> paths;
    std::vector<int> kinds;
    std::vector<std::vector<unsigned char>> photosSeen;

    std::optional<std::vector<unsigned char>> pictureBytes;  // instead of the picture's BMP
    std::function<void()> whileDecoding;

    int GetBmp(char* wltPath, int kind) override {
        paths.emplace_back(wltPath);
        kinds.push_back(kind);
        photosSeen.push_back(ReadBytes(wltPath));
        if (writesPicture)
            WriteBytes(fs::path(wltPath).parent_path() / "Picture.bmp", pictureBytes ? *pictureBytes : Bmp24(picture));
        if (whileDecoding) whileDecoding();
        return result;
    }
};

class PhotoExportTest : public ::testing::Test {
protected:
    PhotoOutcome Export(std::vector<std::uint8_t> photo = {0x57, 0x4C, 0x00, 0xFF}) {
        return PhotoExport(decoder, dir.dir(), lockWait, decoderFiles).Run(photo, idNumber, name, view);
    }

    std::string ExportError(std::vector<std::uint8_t> photo = {0x57, 0x4C, 0x00, 0xFF}) {
        const PhotoOutcome outcome = Export(std::move(photo));
        return outcome.kind == PhotoOutcome::Kind::Failed ? outcome.message : "no error";
    }

    fs::path File(std::string_view name) const { return dir.path() / name; }

    std::string idNumber = "11010119900101001X";
    std::string name = "张三";
    TempDir dir;
    FakeDecoder decoder;
    test::RecordingView view;
    std::chrono::milliseconds lockWait = PhotoLockWait;
    DecoderFiles decoderFiles = DecoderFiles::Trusted;
};

TEST_F(PhotoExportTest, SuccessfulExportLeavesWltBmpAndJpegNamedAfterTheHolder) {
    const PhotoOutcome saved = Export({0x57, 0x4C, 0x00, 0xFF});

    EXPECT_EQ(ReadBytes(File("picture.wlt")), (std::vector<unsigned char>{0x57, 0x4C, 0x00, 0xFF}));
    EXPECT_EQ(decoder.paths, std::vector<std::string>{dir.dir() + "picture.wlt"});
    EXPECT_EQ(decoder.kinds, std::vector<int>{2});
    EXPECT_EQ(decoder.photosSeen[0], ReadBytes(File("picture.wlt")));

    EXPECT_EQ(ReadBytes(File("11010119900101001X张三.bmp")), Bmp24(decoder.picture));
    EXPECT_FALSE(fs::exists(File("Picture.bmp")));
    const auto jpeg = ReadBytes(File("11010119900101001X张三.jpg"));
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);

    ASSERT_TRUE(view.picture.has_value());
    EXPECT_EQ(view.picture->width, 3);
    EXPECT_EQ(view.picture->rgb, decoder.picture.rgb);
    EXPECT_EQ(saved.kind, PhotoOutcome::Kind::Saved);
    EXPECT_EQ(saved.files.bmp, dir.dir() + "11010119900101001X张三.bmp");
    EXPECT_EQ(saved.files.jpg, dir.dir() + "11010119900101001X张三.jpg");
    EXPECT_EQ(saved.files.jpeg, jpeg);
    EXPECT_THAT(test::TemporaryFiles(dir.path()), testing::IsEmpty());
}

TEST_F(PhotoExportTest, LongerEarlierWltIsReplacedNotOverlaid) {
    WriteBytes(File("picture.wlt"), std::vector<unsigned char>(2000, 0xEE));
    Export({1, 2, 3});
    EXPECT_EQ(decoder.photosSeen[0], (std::vector<unsigned char>{1, 2, 3}));
    EXPECT_EQ(ReadBytes(File("picture.wlt")), (std::vector<unsigned char>{1, 2, 3}));
}

TEST_F(PhotoExportTest, RenewedCardReplacesTheOldPhoto) {
    Export();
    decoder.picture = SolidImage(3, 2, 200, 0, 0);
    Export();

    EXPECT_EQ(ReadBytes(File("11010119900101001X张三.bmp")), Bmp24(decoder.picture));
    EXPECT_FALSE(fs::exists(File("Picture.bmp")));
    EXPECT_EQ(view.picture->rgb, decoder.picture.rgb);
}

TEST_F(PhotoExportTest, DecoderFailureMakesNoFiles) {
    decoder.result = 0;
    decoder.writesPicture = false;

    const PhotoOutcome outcome = Export();

    EXPECT_TRUE(fs::exists(File("picture.wlt")));
    EXPECT_FALSE(fs::exists(File("11010119900101001X张三.bmp")));
    EXPECT_FALSE(fs::exists(File("11010119900101001X张三.jpg")));
    EXPECT_FALSE(view.picture.has_value());
    EXPECT_EQ(outcome.kind, PhotoOutcome::Kind::NoPicture);
}

TEST_F(PhotoExportTest, EmptyPhotoGivesEmptyWltAndTheDecoderDecides) {
    decoder.result = 0;
    Export({});
    EXPECT_TRUE(fs::exists(File("picture.wlt")));
    EXPECT_EQ(fs::file_size(File("picture.wlt")), 0u);
    EXPECT_EQ(decoder.paths.size(), 1u);
}

TEST_F(PhotoExportTest, WltThatCannotBeWrittenStopsBeforeTheDecoder) {
    fs::create_directory(File("picture.wlt"));
    EXPECT_EQ(ExportError(), "Cannot create file " + dir.dir() + "picture.wlt");
    EXPECT_TRUE(decoder.paths.empty());
}

// A full disk part-way through: the earlier photo file stays whole, nothing
// temporary is left, the decoder never sees a torn file, and the next read works.
TEST_F(PhotoExportTest, WltWriteThatFailsPartWayKeepsTheEarlierFile) {
    const std::vector<unsigned char> earlier(1016, 0xEE);
    WriteBytes(File("picture.wlt"), earlier);
    {
        const test::FileSizeLimit limit(512);
        EXPECT_EQ(ExportError(std::vector<std::uint8_t>(1024, 0x11)), "Cannot create file " + dir.dir() + "picture.wlt");
    }
    EXPECT_EQ(ReadBytes(File("picture.wlt")), earlier);
    EXPECT_TRUE(decoder.paths.empty());
    EXPECT_THAT(test::TemporaryFiles(dir.path()), testing::IsEmpty());

    Export({1, 2, 3});
    EXPECT_EQ(ReadBytes(File("picture.wlt")), (std::vector<unsigned char>{1, 2, 3}));
}

// A planted link must not make a read write outside the directory, and a
// FIFO must not hang it: both are replaced like any earlier file.
TEST_F(PhotoExportTest, LinksAndFifosAtTheFinalNamesAreReplacedNotFollowed) {
    TempDir outside;
    const fs::path target = outside.path() / "precious";
    const std::vector<unsigned char> precious{'k', 'e', 'e', 'p'};
    for (const char* name : {"picture.wlt", "11010119900101001X张三.jpg"}) {
        for (const bool fifo : {false, true}) {
            SCOPED_TRACE(std::string(name) + (fifo ? " as a FIFO" : " as a symlink"));
            WriteBytes(target, precious);
            fs::remove(File(name));
            if (fifo)
                ASSERT_EQ(::mkfifo(File(name).c_str(), 0644), 0);
            else
                fs::create_symlink(target, File(name));

            Export({5, 6, 7});

            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(File(name))));
            EXPECT_EQ(ReadBytes(target), precious);
            EXPECT_EQ(ReadBytes(File("picture.wlt")), (std::vector<unsigned char>{5, 6, 7}));
        }
    }
}

TEST_F(PhotoExportTest, BmpThatIsNotARegularFileCannotBeOpened) {
    TempDir outside;
    const std::string bmp = dir.dir() + "11010119900101001X张三.bmp";
    decoder.writesPicture = false;
    WriteBytes(outside.path() / "other.bmp", Bmp24(SolidImage(2, 2, 9, 9, 9)));
    fs::create_symlink(outside.path() / "other.bmp", bmp);
    EXPECT_EQ(ExportError(), "Cannot open file " + bmp);
    fs::remove(bmp);
    ASSERT_EQ(::mkfifo(bmp.c_str(), 0644), 0);
    EXPECT_EQ(ExportError(), "Cannot open file " + bmp);
    EXPECT_FALSE(view.picture.has_value());
}

// Another copy of the program mid-read holds the directory: this one waits,
// and gives up with the photo file's error rather than share the files.
TEST_F(PhotoExportTest, DirectoryLockedByAnotherCopyStopsBeforeTheDecoder) {
    const int held = ::open(dir.dir().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    lockWait = std::chrono::milliseconds{50};

    EXPECT_EQ(ExportError(), "Cannot create file " + dir.dir() + "picture.wlt");
    EXPECT_TRUE(decoder.paths.empty());
    EXPECT_FALSE(fs::exists(File("picture.wlt")));

    ::close(held);
    Export();
    EXPECT_EQ(decoder.paths.size(), 1u);
}

// Only names of the exact shape the tool and the decoder give their
// temporary files: a holder's file that merely starts alike stays.
TEST_F(PhotoExportTest, StartUpRemovesWhatAKilledReadLeftBehindAndNothingElse) {
    const std::vector<std::string> leftovers{".cardreader-tmp-4242-0", ".cardreader-tmp-4242-17", ".Picture.bmp.4242.3"};
    const std::vector<std::string> kept{"keep.jpg",
                                        ".cardreader-tmp-4242-0.bmp",
                                        ".cardreader-tmp-4242-",
                                        ".cardreader-tmp--1",
                                        ".cardreader-tmp-42x-1",
                                        ".cardreader-tmp-4242",
                                        ".Picture.bmp.4242",
                                        ".Picture.bmp.4242.3.jpg",
                                        ".Picture.bmp.4242-3",
                                        "Picture.bmp"};
    for (const auto& name : leftovers) WriteBytes(File(name), {1});
    for (const auto& name : kept) WriteBytes(File(name), {2});
    RemoveStaleTemporaryFiles(dir.dir());
    std::vector<std::string> remaining;
    for (const auto& entry : fs::directory_iterator(dir.path())) remaining.push_back(entry.path().filename().string());
    EXPECT_THAT(remaining, testing::UnorderedElementsAreArray(kept));
}

// cardread's way: what the decoder left is examined, so a failure is never
// taken for a card without a photo.
TEST_F(PhotoExportTest, ExaminedDecoderFilesTellAFailureFromNoPicture) {
    const std::string decoded = dir.dir() + "Picture.bmp";
    const std::string bmp = dir.dir() + "11010119900101001X张三.bmp";
    struct Row {
        const char* label;
        int result;
        bool writesPicture;
        bool stalePicture;         // a Picture.bmp of an earlier read lies there
        rlim_t fileSize;           // the largest file this process may write
        std::string error;         // "" when the stage ends quietly without a picture
    };
    const Row rows[] = {
        {"a success that left no picture", GetBmpSuccess, false, false, RLIM_INFINITY,
         "Cannot rename file " + decoded + " to " + bmp + " (No such file or directory)"},
        {"a success that left only an earlier picture", GetBmpSuccess, false, true, RLIM_INFINITY,
         "Cannot rename file " + decoded + " to " + bmp + " (No such file or directory)"},
        {"a failure with room for the picture", -3, false, false, RLIM_INFINITY, ""},
        {"a failure without room for the picture", -3, false, false, DecodedBmpSize - 1,
         "Cannot create file " + decoded + " (File too large)"},
    };
    decoderFiles = DecoderFiles::Examined;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        decoder.result = row.result;
        decoder.writesPicture = row.writesPicture;
        if (row.stalePicture) WriteBytes(File("Picture.bmp"), Bmp24(SolidImage(2, 2, 1, 2, 3)));
        PhotoOutcome outcome;
        {
            const test::FileSizeLimit limit(row.fileSize);
            outcome = Export();
        }
        const bool failed = outcome.kind == PhotoOutcome::Kind::Failed;
        EXPECT_EQ(failed ? outcome.message : "no error", row.error.empty() ? "no error" : row.error);
        EXPECT_FALSE(fs::exists(File("11010119900101001X张三.jpg")));
        EXPECT_FALSE(view.picture.has_value());
        EXPECT_THAT(test::TemporaryFiles(dir.path()), testing::IsEmpty());
    }
}

// The window's way keeps its documented behaviour: what lies under
// "Picture.bmp" after a success is taken, and a failed call is no error,
// whatever room the directory has.
TEST_F(PhotoExportTest, TrustedDecoderFilesKeepTheWindowsBehaviour) {
    decoder.writesPicture = false;
    WriteBytes(File("Picture.bmp"), Bmp24(SolidImage(2, 2, 1, 2, 3)));
    Export();
    ASSERT_TRUE(view.picture.has_value());
    EXPECT_EQ(view.picture->width, 2);

    decoder.result = -3;
    const test::FileSizeLimit limit(DecodedBmpSize - 1);
    EXPECT_EQ(ExportError(), "no error");
}

TEST_F(PhotoExportTest, DecoderThatLeavesNoPictureIsCannotOpen) {
    decoder.writesPicture = false;
    EXPECT_EQ(ExportError(), "Cannot open file " + dir.dir() + "11010119900101001X张三.bmp");
    EXPECT_FALSE(view.picture.has_value());
}

TEST_F(PhotoExportTest, DirectoryWhereTheJpegGoesIsCannotCreate) {
    fs::create_directory(File("11010119900101001X张三.jpg"));
    EXPECT_EQ(ExportError(), "Cannot create file " + dir.dir() + "11010119900101001X张三.jpg");
    EXPECT_TRUE(view.picture.has_value());
}

TEST_F(PhotoExportTest, CharactersAFileNameCannotHoldBecomeUnderscores) {
    idNumber = "1/2\\3:4*5?6\"7<8>9|0\x01\x7f";
    name = "李\xC2\x85四";
    Export();
    EXPECT_TRUE(fs::exists(File("1_2_3_4_5_6_7_8_9_0__李_四.bmp")));
    EXPECT_TRUE(fs::exists(File("1_2_3_4_5_6_7_8_9_0__李_四.jpg")));
}

TEST(PhotoBaseName, FormatCharactersAndSeparatorsBecomeUnderscoresLettersStay) {
    const struct {
        const char* label;
        std::string_view name;
        std::string_view expected;
    } cases[] = {
        {"right-to-left override", "张\u202Egpj.exe", "张_gpj.exe"},
        {"left-to-right isolate", "\u2066李\u2069", "_李_"},
        {"zero-width space", "王\u200B五", "王_五"},
        {"byte order mark", "\uFEFF赵", "_赵"},
        {"soft hyphen", "A\u00ADB", "A_B"},
        {"line separator", "a\u2028b", "a_b"},
        {"paragraph separator", "a\u2029b", "a_b"},
        {"tag character", "x\U000E0041", "x_"},
        {"Han", "张三", "张三"},
        {"Latin with accent", "José", "José"},
        {"combining mark", "e\u0301", "e\u0301"},
        {"Yi", "\uA001\uA002", "\uA001\uA002"},
        {"Tibetan", "\u0F40\u0F72", "\u0F40\u0F72"},
        {"Uyghur with middle dot", "阿依古丽·买买提", "阿依古丽·买买提"},
        {"space and punctuation", "SMITH JOHN 约翰 (Jr.)", "SMITH JOHN 约翰 (Jr.)"},
        {"ideographic space", "张\u3000三", "张\u3000三"},
        {"dots", "..", ".."},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(PhotoBaseName("1", c.name), "1" + std::string(c.expected));
    }
}

// A leading dot would hide the files and could make them look like the
// tool's temporary files; an empty base would leave ".bmp".
TEST(PhotoBaseName, NeverHiddenNorEmpty) {
    const struct {
        std::string_view number;
        std::string_view name;
        std::string_view expected;
    } cases[] = {
        {".cardreader-tmp-7-", "8", "_cardreader-tmp-7-8"},
        {"", ".hidden", "_hidden"},
        {"", "..", "_."},
        {"", "", "_"},
        {"1", ".", "1."},
    };
    for (const auto& c : cases) EXPECT_EQ(PhotoBaseName(c.number, c.name), c.expected) << c.number << c.name;
}

// The umask a desk's session happens to have decides nothing: the files hold
// a face, and their names a number and a name.
using test::ScopedUmask;

// Another copy of the program in the middle of its read.
class HeldLock {
public:
    explicit HeldLock(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
        if (fd_ < 0 || ::flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + dir);
    }
    ~HeldLock() { ::close(fd_); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

using test::ModeOf;

TEST_F(PhotoExportTest, EveryFileIsPrivateWhateverTheUmask) {
    const ScopedUmask open(0);
    const std::vector<std::string> files{"picture.wlt", "11010119900101001X张三.bmp", "11010119900101001X张三.jpg"};
    for (const DecoderFiles mode : {DecoderFiles::Trusted, DecoderFiles::Examined}) {
        decoderFiles = mode;
        ASSERT_EQ(Export().kind, PhotoOutcome::Kind::Saved);
        for (const auto& name : files) EXPECT_EQ(ModeOf(File(name)), 0600u) << name;
        // Files an earlier version left readable by all become private, also
        // when their bytes stay.
        for (const auto& name : files) fs::permissions(File(name), fs::perms(0644));
        ASSERT_EQ(Export().kind, PhotoOutcome::Kind::Saved);
        for (const auto& name : files) EXPECT_EQ(ModeOf(File(name)), 0600u) << name << " again";
    }
}

// A card lying on the reader is read again and again (GET /card): the same
// bytes must not cost a rewrite of each file, which on a disk waits for its
// write-back; a changed photo still replaces them.
TEST_F(PhotoExportTest, UnchangedFilesAreNotWrittenAgain) {
    struct Seen {
        ino_t inode;
        timespec modified;
    };
    const auto seen = [&](const std::string& name) {
        struct stat info {};
        EXPECT_EQ(::stat(File(name).c_str(), &info), 0) << name;
        return Seen{info.st_ino, info.st_mtim};
    };
    const std::vector<std::string> files{"picture.wlt", "11010119900101001X张三.bmp", "11010119900101001X张三.jpg"};
    for (const DecoderFiles mode : {DecoderFiles::Trusted, DecoderFiles::Examined}) {
        SCOPED_TRACE(mode == DecoderFiles::Trusted ? "window" : "cardread");
        decoderFiles = mode;
        decoder.picture = SolidImage(3, 2, 10, 20, 30);
        ASSERT_EQ(Export().kind, PhotoOutcome::Kind::Saved);
        // An old time tells a rewrite without waiting for the clock to move.
        const timespec old[2] = {{1000, 0}, {1000, 0}};
        std::map<std::string, Seen> before;
        for (const auto& name : files) {
            ASSERT_EQ(::utimensat(AT_FDCWD, File(name).c_str(), old, 0), 0);
            before[name] = seen(name);
        }

        const PhotoOutcome again = Export();
        ASSERT_EQ(again.kind, PhotoOutcome::Kind::Saved);
        EXPECT_EQ(again.files.jpeg, ReadBytes(File(files[2])));
        EXPECT_FALSE(fs::exists(File("Picture.bmp")));
        for (const auto& name : files) {
            EXPECT_EQ(seen(name).inode, before[name].inode) << name;
            EXPECT_EQ(seen(name).modified.tv_sec, 1000) << name;
        }

        decoder.picture = SolidImage(3, 2, 200, 0, 0);
        Export();
        for (const auto& name : {files[1], files[2]}) EXPECT_NE(seen(name).modified.tv_sec, 1000) << name;
        EXPECT_EQ(ReadBytes(File(files[1])), Bmp24(decoder.picture));
    }
}

// Whatever step fails, the decoder's picture and every temporary file are
// gone afterwards, in both ways of examining the decoder.
TEST_F(PhotoExportTest, EveryFailureLeavesNoPictureBmpNorTemporaryFile) {
    const std::string bmp = "11010119900101001X张三.bmp";
    const std::string jpg = "11010119900101001X张三.jpg";
    struct Row {
        const char* label;
        std::function<void()> arrange;
        rlim_t fileSize = RLIM_INFINITY;
    };
    const Row rows[] = {
        {"the directory is locked", [&] {}},
        {"picture.wlt cannot be written", [&] { decoder.result = 1; }, 512},
        {"the decoder fails after writing a picture", [&] { decoder.result = -3; }},
        {"the BMP's name is taken by a directory", [&] { fs::create_directories(File(bmp) / "inside"); }},
        {"the decoder's picture is not a bitmap", [&] { decoder.pictureBytes = std::vector<unsigned char>(80, 'x'); }},
        {"the JPEG's name is taken by a directory", [&] { fs::create_directories(File(jpg) / "inside"); }},
        {"the JPEG is cut short", [&] {}, 300},
    };
    for (const DecoderFiles mode : {DecoderFiles::Trusted, DecoderFiles::Examined}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.label) + (mode == DecoderFiles::Trusted ? ", window" : ", cardread"));
            for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
            decoder = FakeDecoder();
            decoderFiles = mode;
            lockWait = PhotoLockWait;
            row.arrange();
            std::optional<HeldLock> held;
            if (std::string_view(row.label) == "the directory is locked") {
                held.emplace(dir.dir());
                lockWait = std::chrono::milliseconds{20};
            }
            // A large photo, so that only the limit for picture.wlt's row
            // stops it there.
            const std::vector<std::uint8_t> photo(row.fileSize == 512 ? 1024 : 4, 0x57);
            PhotoOutcome outcome;
            {
                const test::FileSizeLimit limit(row.fileSize);
                outcome = Export(photo);
            }
            EXPECT_NE(outcome.kind, PhotoOutcome::Kind::Saved);
            EXPECT_FALSE(fs::exists(File("Picture.bmp")));
            EXPECT_THAT(test::TemporaryFiles(dir.path()), testing::IsEmpty());
        }
    }
}

// A signal handler that ends the process in the middle of the stage takes
// the decoder's picture with it; once the stage is over it touches nothing.
TEST_F(PhotoExportTest, UndoingAnInterruptedStageRemovesTheDecodersPicture) {
    bool pictureThere = false;
    decoder.whileDecoding = [&] {
        pictureThere = fs::exists(File("Picture.bmp"));
        UndoInterruptedPhotoStage();
    };
    decoderFiles = DecoderFiles::Examined;
    Export();
    EXPECT_TRUE(pictureThere);
    EXPECT_FALSE(fs::exists(File("Picture.bmp")));

    decoder.whileDecoding = nullptr;
    ASSERT_EQ(Export().kind, PhotoOutcome::Kind::Saved);
    WriteBytes(File("Picture.bmp"), {1});
    UndoInterruptedPhotoStage();
    EXPECT_TRUE(fs::exists(File("Picture.bmp")));
    EXPECT_TRUE(fs::exists(File("picture.wlt")));
}

TEST(UnfinishedFile, IsRemovedOnlyWhileItIsUnfinished) {
    TempDir dir;
    const std::string path = dir.dir() + ".cardreader-tmp-1-1";
    {
        const UnfinishedFile unfinished(path);
        WriteBytes(path, {1});
        RemoveUnfinishedFiles();
        EXPECT_FALSE(fs::exists(path));
        WriteBytes(path, {2});
    }
    RemoveUnfinishedFiles();
    EXPECT_TRUE(fs::exists(path));
}

// The file system's 255 bytes hold the base and ".bmp": a long name loses
// its end at a character's boundary, the number never a digit.
TEST(PhotoBaseName, LongNamesAreCutAtACharacterSoTheNumberStaysWhole) {
    const std::string number = "11010119900101001X";
    const auto repeat = [](std::string_view piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += piece;
        return text;
    };
    const struct {
        const char* label;
        std::string name;
        std::size_t maxBytes;
        std::string expected;
    } cases[] = {
        {"all CJK, far too long", repeat("张", 100), PhotoBaseNameMax, number + repeat("张", 77)},
        {"fits exactly", repeat("a", 233), PhotoBaseNameMax, number + repeat("a", 233)},
        {"one byte over, in ASCII", repeat("a", 234), PhotoBaseNameMax, number + repeat("a", 233)},
        {"a CJK character across the limit", repeat("a", 231) + "张", PhotoBaseNameMax, number + repeat("a", 231)},
        {"a four-byte character across the limit", repeat("a", 230) + "\U00020000", PhotoBaseNameMax,
         number + repeat("a", 230)},
        {"replaced characters count as what they become", repeat("/", 240), PhotoBaseNameMax,
         number + repeat("_", 233)},
        {"a stray byte is a character of its own", repeat("a", 232) + "\xE5\xBC", PhotoBaseNameMax,
         number + repeat("a", 232) + "\xE5"},
        {"a smaller file system", repeat("张", 10), 24, number + repeat("张", 2)},
        {"no room beside the number", "张三", 19, number},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string base = PhotoBaseName(number, c.name, c.maxBytes);
        EXPECT_EQ(base, c.expected);
        EXPECT_LE(base.size(), c.maxBytes);
    }
}

// A foreign card whose two names are both Chinese gives the longest names
// there are; both programs save its photo under a name that fits.
TEST_F(PhotoExportTest, AHolderWithTheLongestNamesIsSaved) {
    idNumber = "FRA310088041622";
    name = "";
    for (int i = 0; i < 60; ++i) name += "马";
    name += " ";
    for (int i = 0; i < 30; ++i) name += "丁";
    for (const DecoderFiles mode : {DecoderFiles::Trusted, DecoderFiles::Examined}) {
        decoderFiles = mode;
        const PhotoOutcome outcome = Export();
        ASSERT_EQ(outcome.kind, PhotoOutcome::Kind::Saved) << outcome.message;
        const std::string bmp = fs::path(outcome.files.bmp).filename().string();
        EXPECT_TRUE(bmp.starts_with("FRA310088041622马马")) << bmp;
        EXPECT_LE(bmp.size(), 255u);
        EXPECT_TRUE(fs::exists(outcome.files.jpg));
        EXPECT_FALSE(fs::exists(File("Picture.bmp")));
    }
}

}  // namespace
}  // namespace cardreader
