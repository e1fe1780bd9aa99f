// What cardread gives beyond the text block and the photo, as integrators run
// it: the appended address, the fingerprints when asked, the reader's
// identity, and the 2023 foreign card named instead of misread.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "cli/Process.h"
#include "cli/Record.h"

namespace cardreader::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string Cards = CARDREADER_TEST_DIR "/cards/";
const std::string SampleCards = CARDREADER_SOURCE_DIR "/devices/cards/";
const std::string BaseOnlyReader = CARDREADER_BIN_DIR "/../devices/base-only/libsdtapi.so";
const std::string Kind2023Line =
    "cardread: a foreign permanent resident card of 2023, which this version does not decode\n";

class FurtherData : public ::testing::Test {
protected:
    FurtherData() : program_(InstallCardread(dir_.path())) {}

    Finished Run(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
        return test::Run(program_, args, env);
    }
    // A vendor's library that has only the base read, beside the program.
    void UseBaseOnlyReader() {
        fs::copy_file(BaseOnlyReader, dir_.path() / "libsdtapi.so", fs::copy_options::overwrite_existing);
    }
    std::string Reader() const { return dir_.dir() + "libsdtapi.so"; }

    TempDir dir_;
    fs::path program_;
};

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string Base64Of(const std::string& bytes) {
    return cli::Base64({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Every sample card, with and without --fingerprint: its kind, its appended
// address ("" where none was appended, null on a kind without the file),
// and fingerprints null unless asked, then as many templates as it holds.
TEST_F(FurtherData, EachSampleCardsKindAppendedAddressAndFingerprints) {
    struct Row {
        const char* kind;
        Json appendedAddress;
        int fingerprints;
    };
    const std::map<std::string, Row> rows = {
        {"han.card", {"resident", "", 0}},
        {"korean.card", {"resident", "", 0}},
        {"longterm.card", {"resident", "", 0}},
        {"moved.card", {"resident", "上海市浦东新区张杨路500号2号楼1203室", 0}},
        {"fingerprints.card", {"resident", "", 2}},
        {"permit.card", {"residence_permit", "", 0}},
        {"foreign.card", {"foreign_permanent", nullptr, 0}},
    };
    std::set<std::string> seen;
    for (const auto& entry : fs::directory_iterator(SampleCards)) {
        if (entry.path().extension() != ".card") continue;
        const std::string card = entry.path().filename().string();
        seen.insert(card);
        ASSERT_TRUE(rows.count(card)) << card << " needs a row here";
        const Row& row = rows.at(card);
        for (const bool asked : {false, true}) {
            SCOPED_TRACE(card + (asked ? " --fingerprint" : ""));
            std::vector<std::string> args{"--no-photo"};
            if (asked) args.push_back("--fingerprint");
            const Finished run = Run(args, {{"SIMREADER_CARD", entry.path().string()}});
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, "");
            const Json record = Json::parse(run.out);
            EXPECT_EQ(record["kind"], row.kind);
            EXPECT_EQ(record["appended_address"], row.appendedAddress);
            if (!asked) {
                EXPECT_EQ(record["fingerprints"], nullptr);
                continue;
            }
            const std::string templates =
                row.fingerprints == 0 ? std::string() : FileBytes(SampleCards + "fingerprints.fpt");
            ASSERT_EQ(templates.size(), 512u * static_cast<unsigned>(row.fingerprints));
            EXPECT_EQ(record["fingerprints"], Json({{"count", row.fingerprints}, {"base64", Base64Of(templates)}}));
        }
    }
    EXPECT_EQ(seen.size(), rows.size());
}

// An appended address that cannot be had never costs the card: the record
// goes out with null, status 0, and one line says why when the call was made.
TEST_F(FurtherData, AnAppendedAddressNotReadIsNullAndTheCardStillTheRecord) {
    struct Row {
        const char* label;
        std::map<std::string, std::string> env;
        bool baseOnly;
        Json appendedAddress;
        std::string err;
    };
    const Row rows[] = {
        {"the call fails", {{"SIMREADER_CARD", SampleCards + "moved.card"}, {"SIMREADER_FAIL", "appended_address"}},
         false, nullptr,
         "cardread: the appended address could not be read (SDT_ReadNewAppMsg returned 0x41); the record has it null\n"},
        {"half a character", {{"SIMREADER_CARD", Cards + "appended-odd.card"}}, false, nullptr,
         "cardread: the reader returned 71 bytes of appended address, not an even number up to 70; the record has it "
         "null\n"},
        {"a broken character", {{"SIMREADER_CARD", Cards + "appended-broken.card"}}, false, "上\uFFFD卷", ""},
        {"a library without the function", {{"SIMREADER_CARD", SampleCards + "moved.card"}}, true, nullptr, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.baseOnly) UseBaseOnlyReader();
        const Finished run = Run({"--no-photo"}, row.env);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, row.err);
        const Json record = Json::parse(run.out);
        EXPECT_EQ(record["kind"], "resident");
        EXPECT_EQ(record["appended_address"], row.appendedAddress);
        EXPECT_EQ(record["fingerprints"], nullptr);
    }
}

// Asked for, fingerprints that cannot be had fail the read: a card handed on
// without them would pass for one that has none.
TEST_F(FurtherData, FingerprintsThatCannotBeReadFailTheRead) {
    struct Row {
        std::map<std::string, std::string> env;
        const char* err;
    };
    const Row rows[] = {
        {{{"SIMREADER_CARD", SampleCards + "fingerprints.card"}, {"SIMREADER_FAIL", "fingerprints"}},
         "cardread: the card could not be read; put it on again (SDT_ReadBaseFPMsg returned 0x41)\n"},
        {{{"SIMREADER_CARD", Cards + "fingerprints-length.card"}},
         "cardread: the reader returned 700 bytes of fingerprints, not 0, 512 or 1024\n"},
    };
    for (const Row& row : rows) {
        const Finished run = Run({"--fingerprint"}, row.env);
        EXPECT_EQ(run.status, 5) << row.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, row.err);
    }
    // Not asked, the call is not made: its failure costs nothing.
    const Finished plain = Run({"--no-photo"}, rows[0].env);
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(Json::parse(plain.out)["fingerprints"], nullptr);
}

TEST_F(FurtherData, FingerprintWithALibraryWithoutTheFunctionStopsAtStartup) {
    UseBaseOnlyReader();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--fingerprint"}, std::vector<std::string>{"--watch", "--fingerprint"}}) {
        SCOPED_TRACE(args.size());
        const Finished run = Run(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "cardread: " + Reader() + " has no SDT_ReadBaseFPMsg, which --fingerprint needs.\n");
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "picture.wlt"));
}

Json AllFunctions(bool offered) {
    return {{"SDT_ReadBaseFPMsg", offered}, {"SDT_ReadNewAppMsg", offered}, {"SDT_GetSAMIDToStr", offered}};
}

// The reader's identity once its find has answered as a reader does, card
// or no card; the find's status and line otherwise, and nothing printed.
TEST_F(FurtherData, ReaderInfo) {
    struct Row {
        const char* label;
        std::map<std::string, std::string> env;
        int status;
        Json samId;  // unused unless status is 0
        std::string err;
    };
    const Row rows[] = {
        {"the stand-in's module", {}, 0, "000102030405060708090A0B0C0D0E0F", ""},
        {"a card file's module", {{"SIMREADER_CARD", Cards + "appended-broken.card"}}, 0,
         "00112233445566778899AABBCCDDEEFF", ""},
        {"no card", {{"SIMREADER_FAULT", "nocard"}}, 0, "000102030405060708090A0B0C0D0E0F", ""},
        {"the module's ID not read", {{"SIMREADER_FAIL", "sam_id"}}, 0, nullptr,
         "cardread: the security module's ID could not be read (SDT_GetSAMIDToStr returned 0x41); sam_id is null\n"},
        {"a reader that does not answer", {{"SIMREADER_FAULT", "timeout"}}, 3, nullptr,
         "cardread: the reader did not answer in time (SDT_StartFindIDCard returned 0x02)\n"},
        {"a reader not usable", {{"SIMREADER_FAULT", "unusable"}}, 4, nullptr,
         "cardread: the reader is not usable (SDT_StartFindIDCard returned 0x01)\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const Finished run = Run({"--reader-info"}, row.env);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(run.err, row.err);
        if (row.status != 0) {
            EXPECT_EQ(run.out, "");
            continue;
        }
        ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
        EXPECT_EQ(Json::parse(run.out), Json({{"sam_id", row.samId}, {"library", Reader()}, {"simulated", true}, {"functions", AllFunctions(true)}}));
    }
    // Nothing is read off a card, so no photo file either.
    EXPECT_TRUE(TemporaryFiles(dir_.path()).empty());
    EXPECT_FALSE(fs::exists(dir_.path() / "picture.wlt"));

    UseBaseOnlyReader();
    const Finished baseOnly = Run({"--reader-info"});
    EXPECT_EQ(baseOnly.status, 0);
    EXPECT_EQ(baseOnly.err, "");
    EXPECT_EQ(Json::parse(baseOnly.out),
              Json({{"sam_id", nullptr}, {"library", Reader()}, {"simulated", false}, {"functions", AllFunctions(false)}}));
}

TEST_F(FurtherData, TheForeignCardOf2023IsNamedNotMisread) {
    const Finished run = Run({}, {{"SIMREADER_CARD", Cards + "foreign2023.card"}});
    EXPECT_EQ(run.status, 8);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, Kind2023Line);
    for (const auto& entry : fs::directory_iterator(dir_.path()))
        EXPECT_NE(entry.path().extension(), ".bmp") << entry.path();
    EXPECT_FALSE(fs::exists(dir_.path() / "picture.wlt"));
}

// Each placing of the card says so once, and the watch goes on: after the
// second placing's line it still answers a stop as a watch does. (That the
// card lying there is not read again is RecordTest's, poll by poll.)
TEST_F(FurtherData, TheWatchSaysOncePerPlacingThatTheForeignCardOf2023IsNotRead) {
    Child child(program_, {"--watch", "--no-photo"},
                {{"SIMREADER_CARD", Cards + "foreign2023.card"}, {"SIMREADER_SEQUENCE", "none,none,none,nocard"}});
    child.WaitForError(Kind2023Line + Kind2023Line, std::chrono::seconds(20));
    child.Signal(SIGTERM);
    const Finished run = child.Wait(std::chrono::seconds(20));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    ASSERT_GE(run.err.size(), 2 * Kind2023Line.size());
    // Only that line, however many placings the watch saw before the stop.
    std::string rest = run.err;
    while (rest.rfind(Kind2023Line, 0) == 0) rest.erase(0, Kind2023Line.size());
    EXPECT_EQ(rest, "") << run.err;
}

}  // namespace
}  // namespace cardreader::test
