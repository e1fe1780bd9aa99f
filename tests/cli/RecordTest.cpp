// From a read's result to what cardread gives for it: the status, the lines
// for stderr and the record's further keys, for each way the appended
// address and the fingerprints can end; the 2023 foreign card in the watch.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <set>

#include <nlohmann/json.hpp>

#include "cli/Outcome.h"
#include "cli/Record.h"
#include "cli/RecordKeys.h"
#include "cli/CardReading.h"
#include "cli/Watch.h"
#include "reading/DeviceBinding.h"
#include "support/CardBlock.h"
#include "support/SchemaCheck.h"

namespace cardreader::test {
namespace {

using cli::ReadStatus;
using cli::Json;

// A resident card read whole, its photo not run; the further data as given.
ReadResult ReadCard(AppendedAddress address, Fingerprints fingerprints) {
    const CardBlock block = CardBlock::Sample();
    ReadResult result(ReadOutcome::CardRead, ReaderCall::ReadBaseMsg, ReaderSuccess);
    result.textLength = CardTextSize;
    result.details = DecodeCardDetails(block.text());
    // DisplayDecoders is chosen by details.kind, so the details must be decoded first; each
    // decoder the kind lists then runs over the same sample text, and its output is appended to
    // texts in that order.
    for (const auto& decode : DisplayDecoders(result.details.kind)) result.texts.push_back(decode(block.text()));
    // The address and fingerprints are moved in as given, and the photo fields are left alone, so
    // each row below tests only these two outcomes against an otherwise identical card.
    result.appendedAddress = std::move(address);
    result.fingerprints = std::move(fingerprints);
    return result;
}

// The published key list and the layout's rows agree both ways: a row whose
// key the record lacks would be decoded and never handed out, a key no kind
// has a row for would be null on every card.
TEST(Record, ItsFieldKeysAreExactlyTheKeysOfTheLayoutsRows) {
    // Rows with an empty key are skipped. The set drops duplicates, so a key that several kinds
    // share counts once, and the comparison ignores the order of FieldKeys.
    std::set<std::string_view> rowKeys;
    for (const KindLayout& kind : KindLayouts)
        for (const FieldRow& row : kind.rows)
            if (!row.key.empty()) rowKeys.insert(row.key);
    EXPECT_EQ(rowKeys, std::set<std::string_view>(cli::FieldKeys.begin(), cli::FieldKeys.end()));
}

TEST(Record, TheFurtherKeysForEachWayTheirReadsEnd) {
    // A single template of FingerprintBytes bytes, each 0xFB. The same vector feeds the read and
    // the expected base64, so a row's count of 1 matches 512 reported bytes.
    const std::vector<std::uint8_t> one(FingerprintBytes, 0xFB);
    // note is a stderr line that leaves the record standing; problem goes with a status other than
    // CardRead, and for those rows no record may exist.
    struct Row {
        const char* label;
        AppendedAddress address;
        Fingerprints fingerprints;
        ReadStatus status;
        Json appendedAddress;
        Json fingerprintsKey;
        std::string note;
        std::string problem;
    };
    // Each outcome reads as {outcome, return code, length, data}. An address read with nothing in
    // it gives "" and an empty template read gives count 0, while NotOnCard and NotOffered give
    // null. A failed call's code -3 is shown as 0xFFFFFFFD. Refused lengths differ in effect: a
    // 4096-byte address only nulls the address with a note, but 513 bytes of fingerprints, not 0,
    // 512 or 1024, makes the whole read CardNotRead.
    const Row rows[] = {
        {"neither asked", {}, {}, ReadStatus::CardRead, nullptr, nullptr, "", ""},
        {"an address appended, one template",
         {ExtraOutcome::Read, ReaderSuccess, 70, "上海市浦东新区"},
         {ExtraOutcome::Read, ReaderSuccess, 512, one},
         ReadStatus::CardRead, "上海市浦东新区",
         {{"count", 1}, {"base64", cli::Base64(one)}}, "", ""},
        {"none appended, no templates", {ExtraOutcome::Read, ReaderSuccess, 70, ""},
         {ExtraOutcome::Read, ReaderSuccess, 0, {}}, ReadStatus::CardRead, "", {{"count", 0}, {"base64", ""}}, "", ""},
        {"a kind without the file", {ExtraOutcome::NotOnCard, 0, 0, ""}, {}, ReadStatus::CardRead, nullptr, nullptr,
         "", ""},
        {"a library without the functions", {ExtraOutcome::NotOffered, 0, 0, ""}, {ExtraOutcome::NotOffered, 0, 0, {}},
         ReadStatus::CardRead, nullptr, nullptr, "", ""},
        {"the address call failed", {ExtraOutcome::Failed, -3, 0, ""}, {}, ReadStatus::CardRead, nullptr, nullptr,
         "the appended address could not be read (SDT_ReadNewAppMsg returned 0xFFFFFFFD); the record has it null", ""},
        {"an address too long", {ExtraOutcome::Refused, ReaderSuccess, 4096, ""}, {}, ReadStatus::CardRead, nullptr,
         nullptr,
         "the reader returned 4096 bytes of appended address, not an even number up to 70; the record has it null",
         ""},
        {"templates of no whole length", {ExtraOutcome::Read, ReaderSuccess, 70, ""},
         {ExtraOutcome::Refused, ReaderSuccess, 513, {}}, ReadStatus::CardNotRead, nullptr, nullptr, "",
         "the reader returned 513 bytes of fingerprints, not 0, 512 or 1024"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const cli::Attempt attempt = cli::AttemptOf(ReadCard(row.address, row.fingerprints), false);
        EXPECT_EQ(attempt.status, row.status);
        EXPECT_EQ(attempt.problem, row.problem);
        EXPECT_EQ(attempt.note, row.note);
        // Only CardRead carries a record; for the other statuses the test checks that none exists
        // and skips the key checks.
        if (row.status != ReadStatus::CardRead) {
            EXPECT_FALSE(attempt.record);
            continue;
        }
        ASSERT_TRUE(attempt.record);
        EXPECT_EQ((*attempt.record)["appended_address"], row.appendedAddress);
        EXPECT_EQ((*attempt.record)["fingerprints"], row.fingerprintsKey);
        EXPECT_EQ((*attempt.record)["simulated"], false);
        // Each record must also pass the published schema, so every null, string or object these
        // rows expect has to be a shape the schema allows.
        ExpectSchemaValid("record", attempt.record->dump());
    }
}

TEST(Record, AKindRecognisedButNotDecodedIsStatus8WithoutARecord) {
    // Only the kind is set; no text is decoded. The problem is worded from the kind alone, and the
    // status must map to exit code 8 and to HTTP 422.
    ReadResult result(ReadOutcome::KindNotRead, ReaderCall::ReadBaseMsg, ReaderSuccess);
    result.details.kind = CardKind::ForeignPermanent2023;
    const cli::Attempt attempt = cli::AttemptOf(result, false);
    EXPECT_EQ(attempt.status, ReadStatus::KindNotDecoded);
    EXPECT_EQ(cli::ExitCode(attempt.status), 8);
    EXPECT_EQ(attempt.problem, "a foreign permanent resident card of 2023, which this version does not decode");
    EXPECT_FALSE(attempt.record);
    EXPECT_EQ(cli::HttpStatusOf(attempt.status), 422);
}

TEST(Record, ReaderInfoNamesTheLibraryAndWhatItOffers) {
    // The base calls return 0 and every optional function is offered except ReadBaseFPMsg, so the
    // expected functions map has SDT_ReadBaseFPMsg false and the other two true, with simulated
    // true.
    struct Offering : Reader {
        int StartFindIDCard(int, unsigned char*, int) override { return 0; }
        int SelectIDCard(int, unsigned char*, int) override { return 0; }
        int ReadBaseMsg(int, unsigned char*, unsigned int*, unsigned char*, unsigned int*, int) override { return 0; }
        bool Offers(OptionalFunction function) const override { return function != OptionalFunction::ReadBaseFPMsg; }
        bool Simulated() const override { return true; }
    } reader;
    const ModuleId id{ExtraOutcome::Read, ReaderSuccess, "05.01-20231201-0012345678"};
    const Json info = cli::ReaderInfoRecord(reader, "/opt/x/libsdtapi.so", id);
    // The exact dump also fixes the key order: sam_id, library, simulated, then functions.
    EXPECT_EQ(info.dump(), R"({"sam_id":"05.01-20231201-0012345678","library":"/opt/x/libsdtapi.so","simulated":true,)"
                           R"("functions":{"SDT_ReadBaseFPMsg":false,"SDT_ReadNewAppMsg":true,"SDT_GetSAMIDToStr":true}})");
    ExpectSchemaValid("reader_info", info.dump());
    // Any outcome but Read leaves sam_id null, whatever code and text come with it.
    for (const ExtraOutcome outcome : {ExtraOutcome::NotOffered, ExtraOutcome::Failed, ExtraOutcome::Refused})
        EXPECT_EQ(cli::ReaderInfoRecord(reader, "libsdtapi.so", {outcome, 0x41, ""})["sam_id"], nullptr);
    // An ID the library does not offer gives no note; a failed call gives a note with its code in
    // hex.
    EXPECT_EQ(cli::ModuleIdNote({ExtraOutcome::NotOffered, 0, ""}), "");
    EXPECT_EQ(cli::ModuleIdNote({ExtraOutcome::Failed, 1, ""}),
              "the security module's ID could not be read (SDT_GetSAMIDToStr returned 0x01); sam_id is null");
}

// The check every printed object passes through catches what it must.
TEST(Record, TheSchemaCheckRefusesARecordOutOfShape) {
    // EXPECT_NONFATAL_FAILURE passes only if the check reports a failure containing the given
    // text, which proves that a missing required key is caught rather than accepted.
    EXPECT_NONFATAL_FAILURE(ExpectSchemaValid("record", R"({"kind":"resident"})"), "'name' is a required property");
    EXPECT_NONFATAL_FAILURE(
        ExpectSchemaValid("reader_info", R"({"sam_id":7,"library":"libsdtapi.so","functions":{}})"),
        "'SDT_ReadBaseFPMsg' is a required property");
}

// With padding, "f" is one byte giving two characters and "==". The last row has bytes of 0x80 and
// above, so it checks that they are encoded as unsigned values.
TEST(Record, Base64MatchesTheStandardVectors) {
    const std::pair<std::string, std::string> rows[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& [in, out] : rows)
        EXPECT_EQ(cli::Base64({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()}), out) << in;
}

// The simulated reader, its base reads counted.
class CountingReader : public Reader {
public:
    // Holds a reference, so the wrapped reader must outlive this object. Only the calls overridden
    // here are forwarded; any other virtual runs Reader's own version.
    explicit CountingReader(Reader& reader) : reader_(reader) {}
    int reads = 0;

    int StartFindIDCard(int port, unsigned char* buffer, int flag) override {
        return reader_.StartFindIDCard(port, buffer, flag);
    }
    int SelectIDCard(int port, unsigned char* buffer, int flag) override {
        return reader_.SelectIDCard(port, buffer, flag);
    }
    int ReadBaseMsg(int port, unsigned char* text, unsigned int* textLength, unsigned char* photo,
                    unsigned int* photoLength, int flag) override {
        // Counted before forwarding, so a base read that fails still counts.
        ++reads;
        return reader_.ReadBaseMsg(port, text, textLength, photo, photoLength, flag);
    }
    bool Offers(OptionalFunction function) const override { return reader_.Offers(function); }
    int ReadNewAppMsg(int port, unsigned char* address, unsigned int* length, int flag) override {
        return reader_.ReadNewAppMsg(port, address, length, flag);
    }

private:
    Reader& reader_;
};

// Not a fault to read again at every poll: the card is named once per
// placing, read once, and the watch goes on.
TEST(Record, TheWatchNamesTheForeignCardOf2023OncePerPlacingAndReadsItOnce) {
    // The card file and sequence are set through the environment before the session is made, and
    // both are unset at the end so they do not reach later tests in the same process.
    const auto devices = DeviceLibraries::Bind(CARDREADER_BIN_DIR "/");
    ::setenv("SIMREADER_CARD", CARDREADER_TEST_DIR "/cards/foreign2023.card", 1);
    ::setenv("SIMREADER_SEQUENCE", "none,none,none,nocard,none,none", 1);
    CountingReader reader(*devices);
    const cli::PhotoSettings noPhoto{.enabled = false, .dir = {}};
    // The callback given milliseconds does nothing, so the test never pauses for it.
    const auto session = cli::CardreadSession(reader, *devices, noPhoto, [](std::chrono::milliseconds) {});
    cli::Watcher watcher(cli::CardreadReadOptions(FingerprintRead::Skipped, noPhoto), true);
    const std::string named = "a foreign permanent resident card of 2023, which this version does not decode";
    const std::vector<std::pair<std::string, int>> expected = {
        {named, 1}, {"", 1}, {"", 1}, {"", 1}, {named, 2}, {"", 2},
    };
    // Across the polls no record is ever given, the problem appears only on the first poll of each
    // placing (polls 0 and 4), and the read count goes 1,1,1,1,2,2, so each placing is read once.
    for (std::size_t poll = 0; poll < expected.size(); ++poll) {
        SCOPED_TRACE(poll);
        const cli::WatchStep step = watcher.Poll(*session);
        EXPECT_FALSE(step.record);
        EXPECT_EQ(step.problem, expected[poll].first);
        EXPECT_EQ(reader.reads, expected[poll].second);
    }
    ::unsetenv("SIMREADER_SEQUENCE");
    ::unsetenv("SIMREADER_CARD");
}

}  // namespace
}  // namespace cardreader::test
