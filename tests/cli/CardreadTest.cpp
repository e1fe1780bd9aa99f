// cardread as integrators run it: a copy beside its device libraries, on the
// simulated reader; its exit status, its stderr line and its record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "cli/Process.h"
#include "reading/ErrorText.h"
#include "reading/Installation.h"

namespace cardreader::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string Cards = CARDREADER_TEST_DIR "/cards/";

// Each test gets a fresh TempDir with its own installed copy of cardread. dir_ is declared before
// program_, so it is built first and its path already exists when the initializer installs the
// program there; swapping the two declarations would install into an unbuilt directory.
class Cardread : public ::testing::Test {
protected:
    Cardread() : program_(InstallCardread(dir_.path())) {}

    // env is taken by value and defaults to empty, so a test adds only the variables that set a
    // reader fault or choose a card file.
    Finished Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
        return test::Run(program_, args, env);
    }
    // Joins dir_.dir() and name with no separator of its own. It works only because dir() ends in
    // one, and HanRecord(dir_.dir()) relies on the same ending.
    std::string Path(const std::string& name) const { return dir_.dir() + name; }

    TempDir dir_;
    fs::path program_;
};

// The built-in card, field by field as the window shows it.
Json HanRecord(const std::string& photoDir) {
    // Each photo path is photoDir joined directly to the ID number and name, so photoDir must end
    // in a separator; the photo-directory test passes photos + "/" for this reason. The null
    // fields are those this card kind does not carry.
    return {{"kind", "resident"},
            {"name", "陈思远"},
            {"sex", "男"},
            {"nation", "汉"},
            {"birth", "1990年03月15日"},
            {"address", "北京市朝阳区望京西路18号院3号楼1单元502室"},
            {"id_number", "110105199003151239"},
            {"authority", "北京市公安局朝阳分局"},
            {"validity", "20180610-20380610"},
            {"birth_date", "19900315"},
            {"valid_from", "20180610"},
            {"valid_until", "20380610"},
            {"pass_number", nullptr},
            {"issue_count", nullptr},
            {"english_name", nullptr},
            {"chinese_name", nullptr},
            {"nationality", nullptr},
            {"card_version", nullptr},
            {"authority_code", nullptr},
            {"photo",
             {{"bmp", photoDir + "110105199003151239陈思远.bmp"}, {"jpg", photoDir + "110105199003151239陈思远.jpg"}}},
            {"appended_address", ""},
            {"fingerprints", nullptr},
            {"simulated", true}};
}

// Compares key by key, so a failure names the field.
void ExpectRecord(const std::string& out, const Json& expected) {
    // These are ASSERTs, so a bad output stops the check before parsing. For "{...}\n" of size n,
    // the first newline must be at n - 1; any earlier newline means more than one line.
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\n');
    ASSERT_EQ(out.find('\n'), out.size() - 1) << "one line expected";
    const Json record = Json::parse(out);  // throws on invalid UTF-8
    ASSERT_TRUE(record.is_object());
    // A key absent from the record yields the placeholder "<missing>" rather than throwing, so the
    // failure still names the key.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(record.value(key, Json("<missing>")), value) << key;
    // The loop only catches wrong or missing keys; comparing sizes also catches keys the record
    // has but the expected value lacks.
    EXPECT_EQ(record.size(), expected.size());
}

// With no options, the photos go beside the program under the card's ID number and name.
// Picture.bmp must be gone afterwards, because the later fault rows show the program renaming it
// to the card's name.
TEST_F(Cardread, ReadsTheCardWithItsPhotoBesideTheProgram) {
    const Finished run = Run({});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    ExpectRecord(run.out, HanRecord(dir_.dir()));
    EXPECT_TRUE(fs::is_regular_file(Path("110105199003151239陈思远.bmp")));
    EXPECT_GT(fs::file_size(Path("110105199003151239陈思远.jpg")), 0u);
    EXPECT_FALSE(fs::exists(Path("Picture.bmp")));
}

// Each row selects a fault or card for the simulated reader through the environment. stderr is
// compared whole, so any change in the wording of a line breaks the test.
TEST_F(Cardread, ReaderOutcomesGiveTheirStatusAndLine) {
    struct Row {
        std::map<std::string, std::string> env;
        int status;
        const char* line;
    };
    const Row rows[] = {
        {{{"SIMREADER_FAULT", "nocard"}}, 2, "cardread: no card on the reader (SDT_StartFindIDCard returned 0x80)\n"},
        {{{"SIMREADER_FAULT", "timeout"}}, 3,
         "cardread: the reader did not answer in time (SDT_StartFindIDCard returned 0x02)\n"},
        {{{"SIMREADER_FAULT", "unusable"}}, 4, "cardread: the reader is not usable (SDT_StartFindIDCard returned 0x01)\n"},
        {{{"SIMREADER_FAULT", "select"}}, 5,
         "cardread: the card could not be selected; put it on again (SDT_SelectIDCard returned 0x81)\n"},
        {{{"SIMREADER_FAULT", "read"}}, 5,
         "cardread: the card could not be read; put it on again (SDT_ReadBaseMsg returned 0x41)\n"},
        {{{"SIMREADER_CARD", Cards + "short.card"}}, 5, "cardread: the reader returned 100 bytes of text, 256 expected\n"},
    };
    // A failed read must print nothing on stdout; the row's line labels any mismatch.
    for (const Row& row : rows) {
        const Finished run = Run({}, row.env);
        EXPECT_EQ(run.status, row.status) << row.line;
        EXPECT_EQ(run.err, row.line);
        EXPECT_EQ(run.out, "") << row.line;
    }
    // Checked once after every row has run: none of the failing reads left picture.wlt beside the
    // program.
    EXPECT_FALSE(fs::exists(Path("picture.wlt")));
}

// A terminal whose other side has closed: every write gives EIO.
int OrphanTerminal() {
    // Opens a pseudo-terminal master, grants and unlocks it, opens its slave side by name, then
    // closes the master. The slave that is returned has no other side, so writes to it fail with
    // EIO.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // This returns -2 rather than -1 because -1 means a closed stdout in the rows. The caller's
    // ASSERT_GE(out, -1) then stops the row instead of running it as the closed case.
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return -2;
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::close(master);
    return terminal;
}

// Standard output that does not take the record, in both modes that print
// one: the status says so, and one line on stderr says why. SIGPIPE and
// SIGXFSZ keep their default actions, as a shell leaves them: the program
// must not be killed by either. A file keeps no part of a cut record.
TEST_F(Cardread, OutputThatCannotBeWrittenGivesStatus74) {
    // The path every file row writes to. Each file row truncates or rewrites it, so no row sees
    // another row's content.
    const std::string cut = Path("stdout");
    const std::string before = "{\"an earlier record\":true}\n";
    struct Row {
        const char* label;
        std::function<int()> open;  // the child's stdout; -1 for closed
        std::string why;            // the start of the reason
        // RLIM_INFINITY marks the rows that are not files; the check of the file's contents
        // further down runs only for rows with a finite limit.
        rlim_t fileSize = RLIM_INFINITY;
        std::string fileAfter;      // what the file holds afterwards, for a file
    };
    const Row rows[] = {
        {"a full disk", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }, "No space left on device\n", RLIM_INFINITY, ""},
        {"a pipe whose reader has gone",
         [] {
             // The read end is closed before the child runs, so the child writes into a pipe with
             // no reader. With SIGPIPE at its default action, the program itself must keep that
             // signal from killing it.
             int ends[2];
             // On failure this returns -2 for the same reason OrphanTerminal does.
             if (::pipe2(ends, O_CLOEXEC) != 0) return -2;
             ::close(ends[0]);
             return ends[1];
         },
         "Broken pipe\n", RLIM_INFINITY, ""},
        {"closed", [] { return -1; }, "Bad file descriptor\n", RLIM_INFINITY, ""},
        {"a terminal whose other side has closed", OrphanTerminal, "Input/output error\n", RLIM_INFINITY, ""},
        {"a file at its size limit", [&cut] { return ::open(cut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); },
         "File too large\n", 0, ""},
        {"a file with 300 bytes left",
         [&cut] { return ::open(cut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); },
         "the record was cut after 300 of ", 300, ""},
        {"a file appended to, with 300 bytes left",
         [&] {
             // First writes an earlier record of 27 bytes, then opens the file for appending. The
             // limit of 27 + 300 = 327 lets exactly 300 bytes of the new record in. Afterwards the
             // file must hold only the 27 earlier bytes, and stderr must end with "cut back to the
             // 27 bytes it had before".
             std::ofstream(cut, std::ios::binary | std::ios::trunc) << before;
             return ::open(cut.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         },
         "the record was cut after 300 of ", before.size() + 300, before},
    };
    // Each output fault is tried both in a single read and in --watch; both modes print a record.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--no-photo"},
                                                 std::vector<std::string>{"--watch", "--no-photo"}}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(args[0] + ", " + row.label);
            // The descriptor is opened in the test process for each row and closed once the run
            // ends. The parent's copy therefore does not keep a pipe or terminal open into the
            // next row.
            const int out = row.open();
            ASSERT_GE(out, -1);
            ChildSetup setup;
            setup.out = out;
            // Resets both signals to their defaults and caps file size, soft and hard alike, at
            // the row's limit. A signal left at its default would end the child by the signal, and
            // the status-74 check catches that. Non-file rows keep an unlimited size.
            setup.beforeExec = [limit = row.fileSize] {
                ::signal(SIGPIPE, SIG_DFL);
                ::signal(SIGXFSZ, SIG_DFL);
                const rlimit size{limit, limit};
                ::setrlimit(RLIMIT_FSIZE, &size);
            };
            const Finished run = test::Run(program_, args, {}, setup);
            if (out >= 0) ::close(out);
            EXPECT_EQ(run.status, 74);
            // rfind with position 0 tries only the start, so this is a starts-with test. For the
            // cut rows, why is only the first part of the message, which goes on with the record's
            // total length.
            EXPECT_EQ(run.err.rfind("cardread: standard output could not be written: " + row.why, 0), 0u) << run.err;
            // Exactly one newline: the reason must be a single line, whatever the fault.
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            if (row.fileSize != RLIM_INFINITY) {
                std::ifstream in(cut, std::ios::binary);
                const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_EQ(held, row.fileAfter);
                // A limit of 0 means nothing was written, so there is nothing to cut back; only
                // rows that had room check the closing sentence.
                if (row.fileSize > 0) {
                    EXPECT_THAT(run.err, testing::EndsWith("bytes; the file is cut back to the " +
                                                           std::to_string(row.fileAfter.size()) +
                                                           " bytes it had before\n"));
                }
            }
        }
    }
}

TEST_F(Cardread, AFieldThatCannotBeDecodedGivesNoRecord) {
    // The card file holds a field that fails to parse. The expected result is status 6 with
    // nothing on stdout: no partial record.
    const Finished run = Run({}, {{"SIMREADER_CARD", Cards + "badnation.card"}});
    EXPECT_EQ(run.status, 6);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "cardread: a field of the card could not be decoded: 'ab' is not a valid integer value.\n");
}

// Whatever fails after the decoder, the record comes without its photo, with
// status 7 and the one line that says why; nothing temporary stays behind.
TEST_F(Cardread, PhotoFaultsGiveStatus7WithTheRecordWithoutPhoto) {
    // The photo names without their extension, used to build the expected messages.
    const std::string base = dir_.dir() + "110105199003151239陈思远";
    struct Row {
        const char* label;
        const char* directoryAt;  // made before the run, where a file must go
        rlim_t fileSize;          // the largest file the child may write
        std::string why;
    };
    const Row rows[] = {
        // picture.wlt (1,004 bytes) fits, the decoder's picture does not.
        {"no room for the picture", nullptr, 2048, "Cannot create file " + Path("Picture.bmp") + " (File too large)"},
        {"the decoder's file name taken", "Picture.bmp", RLIM_INFINITY,
         "Cannot create file " + Path("Picture.bmp") + " (Is a directory)"},
        {"the rename refused", "110105199003151239陈思远.bmp", RLIM_INFINITY,
         "Cannot rename file " + Path("Picture.bmp") + " to " + base + ".bmp (Is a directory)"},
        {"the JPEG's name taken", "110105199003151239陈思远.jpg", RLIM_INFINITY, "Cannot create file " + base + ".jpg"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A directory placed where a file must go makes that create or rename fail with "Is a
        // directory". It is removed after the row so the next row starts with the name free.
        if (row.directoryAt) fs::create_directory(Path(row.directoryAt));
        ChildSetup setup;
        setup.beforeExec = [limit = row.fileSize] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit size{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &size);
        };
        const Finished run = test::Run(program_, {}, {}, setup);
        EXPECT_EQ(run.status, 7);
        Json expected = HanRecord(dir_.dir());
        // The record is still printed, with only the photo set to null.
        expected["photo"] = nullptr;
        ExpectRecord(run.out, expected);
        EXPECT_EQ(run.err, "cardread: the photo could not be saved: " + ReportedText(row.why) + "\n");
        // Checked after every row: no temporary file is left in the program's directory, whatever
        // step failed.
        EXPECT_THAT(TemporaryFiles(dir_.path()), testing::IsEmpty());
        if (row.directoryAt) fs::remove(Path(row.directoryAt));
    }
}

// A number or name could otherwise give hidden files, or ones the next
// start-up takes for what a killed read left and removes.
TEST_F(Cardread, PhotoFilesNamedFromTheCardAreNeitherHiddenNorTakenForTemporaryFiles) {
    // Each card yields a photo base name that could be mistaken for a temporary file or come out
    // empty. The expected names show what the program writes instead.
    for (const auto& [card, base] : {std::pair{"tmpname.card", "_cardreader-tmp-7-8"}, std::pair{"noname.card", "_"}}) {
        SCOPED_TRACE(card);
        const std::map<std::string, std::string> env{{"SIMREADER_CARD", Cards + card}};
        const Finished first = Run({}, env);
        EXPECT_EQ(first.status, 0) << first.err;
        const Json record = Json::parse(first.out);
        EXPECT_EQ(record["photo"]["bmp"], Path(base + std::string(".bmp")));
        EXPECT_EQ(record["photo"]["jpg"], Path(base + std::string(".jpg")));
        // A start-up, with its clean-up, and no read to write the files anew.
        EXPECT_EQ(Run({}, {{"SIMREADER_FAULT", "nocard"}}).status, 2);
        EXPECT_TRUE(fs::is_regular_file(Path(base + std::string(".bmp"))));
        EXPECT_TRUE(fs::is_regular_file(Path(base + std::string(".jpg"))));
    }
}

TEST_F(Cardread, EachKindOfCard) {
    const Json permit = {{"kind", "residence_permit"},
                         {"name", "梁晓彤"},
                         {"sex", "女"},
                         {"nation", ""},
                         {"birth", "1995年02月14日"},
                         {"address", "广东省珠海市香洲区情侣南路8号"},
                         {"id_number", "820000199502140026"},
                         {"authority", "珠海市公安局香洲分局"},
                         {"validity", "20200301-20250301"},
                         {"birth_date", "19950214"},
                         {"valid_from", "20200301"},
                         {"valid_until", "20250301"},
                         {"pass_number", "M12345678"},
                         {"issue_count", "02"},
                         {"english_name", nullptr},
                         {"chinese_name", nullptr},
                         {"nationality", nullptr},
                         {"card_version", nullptr},
                         {"authority_code", nullptr},
                         {"photo",
                          {{"bmp", dir_.dir() + "820000199502140026梁晓彤.bmp"},
                           {"jpg", dir_.dir() + "820000199502140026梁晓彤.jpg"}}},
                         {"appended_address", ""},
                         {"fingerprints", nullptr},
                         {"simulated", true}};
    const Json foreign = {{"kind", "foreign_permanent"},
                          {"name", "OKAFOR GRACE 葛瑞丝"},
                          {"sex", "女"},
                          {"nation", "NGA"},
                          {"birth", "1985年09月21日"},
                          {"address", ""},
                          {"id_number", "NGA110085092133"},
                          {"authority", "1100"},
                          {"validity", "20190110-20290110"},
                          {"birth_date", "19850921"},
                          {"valid_from", "20190110"},
                          {"valid_until", "20290110"},
                          {"pass_number", nullptr},
                          {"issue_count", nullptr},
                          {"english_name", "OKAFOR GRACE"},
                          {"chinese_name", "葛瑞丝"},
                          {"nationality", "NGA"},
                          {"card_version", "02"},
                          {"authority_code", "1100"},
                          {"photo",
                           {{"bmp", dir_.dir() + "NGA110085092133OKAFOR GRACE 葛瑞丝.bmp"},
                            {"jpg", dir_.dir() + "NGA110085092133OKAFOR GRACE 葛瑞丝.jpg"}}},
                          {"appended_address", nullptr},
                          {"fingerprints", nullptr},
                          {"simulated", true}};
    // Each pair holds a copy of the expected Json, and the card file is chosen through
    // SIMREADER_CARD.
    for (const auto& [card, expected] : {std::pair{"permit.card", permit}, std::pair{"foreign.card", foreign}}) {
        SCOPED_TRACE(card);
        const Finished run = Run({}, {{"SIMREADER_CARD", Cards + card}});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        ExpectRecord(run.out, expected);
        // The JPEG path is taken from the expected record itself, so the file checked is the one
        // the record names.
        EXPECT_TRUE(fs::is_regular_file(expected["photo"]["jpg"].get<std::string>()));
    }
}

TEST_F(Cardread, ZeroCharactersAndLoneSurrogatesLeaveValidText) {
    const Finished run = Run({"--no-photo"}, {{"SIMREADER_CARD", Cards + "odd.card"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.find("\\u0000"), std::string::npos);
    const Json record = Json::parse(run.out);  // strict: throws on invalid UTF-8
    EXPECT_EQ(record["name"], "张");            // the window shows up to the zero
    EXPECT_EQ(record["address"], "北\uFFFD京");
    EXPECT_EQ(record["photo"], nullptr);
}

TEST_F(Cardread, PhotoDirectoryIsCreatedAndNamedInTheRecord) {
    // Neither photos nor photos/today exists before the run, so the program must create the nested
    // directories.
    const std::string photos = Path("photos/today");
    const Finished run = Run({"--photo-dir", photos});
    EXPECT_EQ(run.status, 0) << run.err;
    // HanRecord joins its argument directly to the file names, so the separator is added here.
    ExpectRecord(run.out, HanRecord(photos + "/"));
    EXPECT_TRUE(fs::is_regular_file(photos + "/110105199003151239陈思远.jpg"));
    // The raw photo file must not land beside the program when another photo directory is given.
    EXPECT_FALSE(fs::exists(Path("picture.wlt")));
}

TEST_F(Cardread, NoPhotoWritesNoFile) {
    const Finished run = Run({"--no-photo"});
    EXPECT_EQ(run.status, 0);
    Json expected = HanRecord(dir_.dir());
    expected["photo"] = nullptr;
    ExpectRecord(run.out, expected);
    // With --no-photo even the raw picture.wlt is never written.
    EXPECT_FALSE(fs::exists(Path("picture.wlt")));
}

TEST_F(Cardread, PhotoDirectoryThatCannotBeWrittenStopsAtStartup) {
    // A plain file named "file", so that file/photos would have to lie inside a file.
    std::ofstream(Path("file")) << "x";
    // Neither can be written even by root: a read-only file system, and a
    // directory that would have to lie inside a file.
    for (const std::string& dir : {std::string("/sys"), Path("file/photos")}) {
        const Finished run = Run({"--photo-dir", dir});
        EXPECT_EQ(run.status, 1) << dir;
        EXPECT_EQ(run.out, "") << dir;
        // Only the start of the line is fixed; the rest, after the directory name, is not checked.
        EXPECT_EQ(run.err.rfind("cardread: cannot write photos into " + dir, 0), 0u) << run.err;
    }
}

TEST_F(Cardread, MissingReaderLibraryStopsAtStartupLikeTheWindow) {
    // Removes the reader library copied beside the program. The empty LD_LIBRARY_PATH keeps the
    // loader from finding one through that variable.
    fs::remove(Path("libsdtapi.so"));
    const Finished run = Run({}, {{"LD_LIBRARY_PATH", ""}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("cardread: Cannot load libsdtapi.so", 0), 0u) << run.err;
    // The load failure must fit on a single stderr line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
}

TEST_F(Cardread, CommandLine) {
    struct Row {
        std::vector<std::string> args;
        int status;
        const char* errStart;
    };
    const Row rows[] = {
        {{"--frobnicate"}, 64, "cardread: unknown option '--frobnicate'\nusage: cardread "},
        {{"--photo-dir"}, 64, "cardread: --photo-dir needs a value\nusage: "},
        {{"--watch", "--serve", "8080"}, 64, "cardread: --watch and --serve cannot be used together\n"},
        {{"--serve", "0.0.0.0:8080"}, 64, "cardread: --serve: '0.0.0.0' is not a loopback address"},
        {{"--serve", "192.168.1.5:8080"}, 64, "cardread: --serve: '192.168.1.5' is not a loopback address"},
        {{"--serve", "[::]:8080"}, 64, "cardread: --serve: '[::]' is not a loopback address"},
        {{"--serve", "localhost:8080"}, 64, "cardread: --serve: 'localhost' is not a loopback address"},
        {{"--serve", "80808"}, 64, "cardread: --serve: '80808' has no port number"},
        {{"--serve", "8080", "--allow-origin", "https://desk.example/"}, 64, "cardread: --allow-origin: 'https://desk.example/'"},
        {{"--serve", "8080", "--allow-origin", "*"}, 64, "cardread: --allow-origin: '*'"},
        {{"--allow-origin", "https://desk.example"}, 64, "cardread: --allow-origin needs --serve\n"},
        {{"--serve"}, 64, "cardread: --serve without an address takes the socket systemd passes, and none was passed\n"},
        {{"--allow-fingerprint"}, 64, "cardread: --allow-fingerprint needs --serve\n"},
        {{"--serve", "0", "--fingerprint"}, 64, "cardread: --fingerprint is for a read or --watch; "},
        {{"--reader-info", "--watch"}, 64, "cardread: --reader-info cannot be used with other options\n"},
        {{"--help"}, 0, ""},
        {{"--version"}, 0, ""},
    };
    for (const Row& row : rows) {
        const Finished run = Run(row.args);
        EXPECT_EQ(run.status, row.status) << row.args[0];
        EXPECT_EQ(run.err.rfind(row.errStart, 0), 0u) << run.err;
        // stdout is empty exactly when the status is 64; --help and --version print to stdout.
        EXPECT_EQ(row.status == 64, run.out.empty()) << run.out;
    }
    // CARDREADER_VERSION is joined to the literals at compile time, so the line must match this
    // build's version.
    EXPECT_EQ(Run({"--version"}).out, "cardread " CARDREADER_VERSION "\n");
    const std::string help = Run({"--help"}).out;
    EXPECT_EQ(help.rfind("usage: cardread", 0), 0u);
    // The default photo place of this build's layout, not the other's.
    const std::string place = "The photo files go " + std::string(PhotoPlace(BuildLayout())) + ".\n";
    EXPECT_TRUE(help.ends_with(place)) << help;
}

}  // namespace
}  // namespace cardreader::test
