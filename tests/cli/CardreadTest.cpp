// cardread as integrators run it: a copy beside its device libraries, on the
// simulated reader; its exit status, its stderr line and its record.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/Process.h"

namespace cardreader::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string Cards = CARDREADER_TEST_DIR "/cards/";

class Cardread : public ::testing::Test {
protected:
    Cardread() : program_(InstallCardread(dir_.path())) {}

    Finished Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
        return test::Run(program_, args, env);
    }
    std::string Path(const std::string& name) const { return dir_.dir() + name; }

    TempDir dir_;
    fs::path program_;
};

// The built-in card, field by field as the window shows it.
Json HanRecord(const std::string& photoDir) {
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
             {{"bmp", photoDir + "110105199003151239陈思远.bmp"}, {"jpg", photoDir + "110105199003151239陈思远.jpg"}}}};
}

// Compares key by key, so a failure names the field.
void ExpectRecord(const std::string& out, const Json& expected) {
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\n');
    ASSERT_EQ(out.find('\n'), out.size() - 1) << "one line expected";
    const Json record = Json::parse(out);  // throws on invalid UTF-8
    ASSERT_TRUE(record.is_object());
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(record.value(key, Json("<missing>")), value) << key;
    EXPECT_EQ(record.size(), expected.size());
}

TEST_F(Cardread, ReadsTheCardWithItsPhotoBesideTheProgram) {
    const Finished run = Run({});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    ExpectRecord(run.out, HanRecord(dir_.dir()));
    EXPECT_TRUE(fs::is_regular_file(Path("110105199003151239陈思远.bmp")));
    EXPECT_GT(fs::file_size(Path("110105199003151239陈思远.jpg")), 0u);
    EXPECT_FALSE(fs::exists(Path("Picture.bmp")));
}

TEST_F(Cardread, ReaderOutcomesGiveTheirStatusAndLine) {
    struct Row {
        const char* fault;
        int status;
        const char* line;
    };
    const Row rows[] = {
        {"nocard", 2, "cardread: no card on the reader (SDT_StartFindIDCard returned 0x80)\n"},
        {"timeout", 3, "cardread: the reader did not answer in time (SDT_StartFindIDCard returned 0x02)\n"},
        {"unusable", 4, "cardread: the reader is not usable (SDT_StartFindIDCard returned 0x01)\n"},
        {"select", 5, "cardread: the card could not be selected; put it on again (SDT_SelectIDCard returned 0x81)\n"},
        {"read", 5, "cardread: the card could not be read; put it on again (SDT_ReadBaseMsg returned 0x41)\n"},
    };
    for (const Row& row : rows) {
        const Finished run = Run({}, {{"SIMREADER_FAULT", row.fault}});
        EXPECT_EQ(run.status, row.status) << row.fault;
        EXPECT_EQ(run.err, row.line) << row.fault;
        EXPECT_EQ(run.out, "") << row.fault;
    }
    EXPECT_FALSE(fs::exists(Path("picture.wlt")));
}

TEST_F(Cardread, AFieldThatCannotBeDecodedGivesNoRecord) {
    const Finished run = Run({}, {{"SIMREADER_CARD", Cards + "badnation.card"}});
    EXPECT_EQ(run.status, 6);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "cardread: a field of the card could not be decoded: 'ab' is not a valid integer value.\n");
}

TEST_F(Cardread, APhotoErrorStillPrintsTheRecordWithoutPhoto) {
    // A directory where the JPEG must go: the file cannot be created.
    fs::create_directory(Path("110105199003151239陈思远.jpg"));
    const Finished run = Run({});
    EXPECT_EQ(run.status, 7);
    Json expected = HanRecord(dir_.dir());
    expected["photo"] = nullptr;
    ExpectRecord(run.out, expected);
    EXPECT_EQ(run.err.rfind("cardread: the photo could not be saved: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find("110105199003151239陈思远.jpg"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);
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
                           {"jpg", dir_.dir() + "820000199502140026梁晓彤.jpg"}}}};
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
                            {"jpg", dir_.dir() + "NGA110085092133OKAFOR GRACE 葛瑞丝.jpg"}}}};
    for (const auto& [card, expected] : {std::pair{"permit.card", permit}, std::pair{"foreign.card", foreign}}) {
        SCOPED_TRACE(card);
        const Finished run = Run({}, {{"SIMREADER_CARD", Cards + card}});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "");
        ExpectRecord(run.out, expected);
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
    const std::string photos = Path("photos/today");
    const Finished run = Run({"--photo-dir", photos});
    EXPECT_EQ(run.status, 0) << run.err;
    ExpectRecord(run.out, HanRecord(photos + "/"));
    EXPECT_TRUE(fs::is_regular_file(photos + "/110105199003151239陈思远.jpg"));
    EXPECT_FALSE(fs::exists(Path("picture.wlt")));
}

TEST_F(Cardread, NoPhotoWritesNoFile) {
    const Finished run = Run({"--no-photo"});
    EXPECT_EQ(run.status, 0);
    Json expected = HanRecord(dir_.dir());
    expected["photo"] = nullptr;
    ExpectRecord(run.out, expected);
    EXPECT_FALSE(fs::exists(Path("picture.wlt")));
}

TEST_F(Cardread, PhotoDirectoryThatCannotBeWrittenStopsAtStartup) {
    std::ofstream(Path("file")) << "x";
    // Neither can be written even by root: a read-only file system, and a
    // directory that would have to lie inside a file.
    for (const std::string& dir : {std::string("/sys"), Path("file/photos")}) {
        const Finished run = Run({"--photo-dir", dir});
        EXPECT_EQ(run.status, 1) << dir;
        EXPECT_EQ(run.out, "") << dir;
        EXPECT_EQ(run.err.rfind("cardread: cannot write photos into " + dir, 0), 0u) << run.err;
    }
}

TEST_F(Cardread, MissingReaderLibraryStopsAtStartupLikeTheWindow) {
    fs::remove(Path("libsdtapi.so"));
    const Finished run = Run({}, {{"LD_LIBRARY_PATH", ""}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("cardread: Cannot load libsdtapi.so", 0), 0u) << run.err;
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
        {{"--help"}, 0, ""},
        {{"--version"}, 0, ""},
    };
    for (const Row& row : rows) {
        const Finished run = Run(row.args);
        EXPECT_EQ(run.status, row.status) << row.args[0];
        EXPECT_EQ(run.err.rfind(row.errStart, 0), 0u) << run.err;
        EXPECT_EQ(row.status == 64, run.out.empty()) << run.out;
    }
    EXPECT_EQ(Run({"--version"}).out, "cardread " CARDREADER_VERSION "\n");
    EXPECT_EQ(Run({"--help"}).out.rfind("usage: cardread", 0), 0u);
}

}  // namespace
}  // namespace cardreader::test
