// The simulated reader library as the tool loads it: its result codes, the
// blocks it hands out, the card files that feed it and the sample cards.

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/ExtraCalls.h"
#include "devices/ReaderLibrary.h"

#include "carddata/CardLayout.h"
#include "support/SampleCards.h"
#include "support/TempDir.h"

namespace cardreader::test {
namespace {

const std::filesystem::path& CardsDir = SampleCardsDir;

constexpr std::size_t AddressSize = Extras::AddressSize;

// A resident card's field, by its name in the layout.
consteval CardField Resident(std::string_view name) { return FieldNamed(ResidentRows, name); }
// From the last field to the block's end.
constexpr CardField ResidentTail() {
    const std::size_t tail = TailOffset(LayoutOf(CardKind::Resident));
    return {tail, CardTextSize - tail};
}

// The text slot of `units` UCS-2 characters at byte `offset`.
std::u16string Slot(const Reply& r, std::size_t offset, std::size_t units) {
    std::u16string s;
    for (std::size_t i = 0; i < units; ++i)
        s.push_back(static_cast<char16_t>(r.text[offset + 2 * i] | r.text[offset + 2 * i + 1] << 8));
    return s;
}

std::u16string Slot(const Reply& r, CardField field) { return Slot(r, field.offset, field.bytes / 2); }

std::u16string Padded(std::u16string s, std::size_t units) {
    s.resize(units, u' ');
    return s;
}

std::vector<unsigned char> Pattern(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 3);
    return bytes;
}

std::string Hex(const std::vector<unsigned char>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) s += {digits[b >> 4], digits[b & 15], ' '};
    return s;
}

void WriteText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

class SimReaderTest : public ReaderLibraryTest {
protected:
    void SetUp() override {
        ReaderLibraryTest::SetUp();
        ClearSettings();
    }
    void TearDown() override { ClearSettings(); }

    // The three calls beyond the base read, after a find and a select.
    Extras ReadExtras(int port = Port) {
        Extras e;
        unsigned char scratch[256] = {};
        find_(port, scratch, 1);
        select_(port, scratch, 1);
        e.ReadFingerprints(*library_, port);
        e.ReadAppendedAddress(*library_, port);
        e.ReadSamId(*library_, port);
        return e;
    }

    static void ClearSettings() {
        for (const char* name :
             {"SIMREADER_CARD", "SIMREADER_FAULT", "SIMREADER_SEQUENCE", "SIMREADER_DELAY_MS", "SIMREADER_FAIL"})
            unsetenv(name);
    }

    // One attempt with all three calls, even those the tool would skip, into
    // zeroed buffers like the tool's with guard bytes behind them.
    Reply Attempt(int port = Port) {
        Reply r = Reply::Guarded();
        r.find = find_(port, r.findBuf.data(), 1);
        r.select = select_(port, r.selectBuf.data(), 1);
        r.read = read_(port, r.text.data(), &r.textLen, r.photo.data(), &r.photoLen, 1);
        r.ExpectGuardsKept();
        return r;
    }
};

TEST_F(SimReaderTest, WithoutSettingsReadsTheBuiltInSampleCard) {
    const Reply r = Attempt();
    EXPECT_EQ(r.find, 0x9F);
    EXPECT_EQ(r.select, 0x90);
    ASSERT_EQ(r.read, 0x90);
    EXPECT_EQ(r.textLen, 256u);
    EXPECT_EQ(Slot(r, Resident("name")), Padded(u"陈思远", Resident("name").bytes / 2));
    EXPECT_EQ(Slot(r, Resident("sex")), u"1");
    EXPECT_EQ(Slot(r, Resident("nation")), u"01");
    EXPECT_EQ(Slot(r, Resident("id")), u"110105199003151239");
    EXPECT_EQ(Slot(r, ResidentTail()), Padded(u"", ResidentTail().bytes / 2));
    EXPECT_EQ(r.text[256], 0);

    // The photo is whatever han.wlt held when the library was built.
    const auto photoFile = CardsDir / "han.wlt";
    const auto photo = std::filesystem::exists(photoFile) ? ReadBytes(photoFile) : std::vector<unsigned char>{};
    EXPECT_EQ(r.photoLen, photo.size());
    const std::size_t written = std::min(photo.size(), PhotoCapacity);
    EXPECT_TRUE(std::equal(photo.begin(), photo.begin() + static_cast<std::ptrdiff_t>(written), r.photo.begin()));
}

TEST_F(SimReaderTest, EachFaultGivesItsResultCodes) {
    struct Row {
        const char* fault;
        int find, select, read;
    };
    const Row rows[] = {
        {"none", 0x9F, 0x90, 0x90},     {"nocard", 0x80, 0x81, 0x41}, {"timeout", 2, 2, 2},
        {"unusable", 1, 1, 1},          {"select", 0x9F, 0x81, 0x41}, {"read", 0x9F, 0x90, 0x41},
        {" NoCard ", 0x80, 0x81, 0x41}, {"nocrad", 1, 1, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        setenv("SIMREADER_FAULT", row.fault, 1);
        const Reply r = Attempt();
        EXPECT_EQ(r.find, row.find);
        EXPECT_EQ(r.select, row.select);
        EXPECT_EQ(r.read, row.read);
        if (r.read != 0x90) {
            EXPECT_EQ(r.textLen, 0u);
        }
    }
}

TEST_F(SimReaderTest, SequenceTakesOneWordPerFindAndCycles) {
    setenv("SIMREADER_FAULT", "unusable", 1);  // the sequence wins over it
    setenv("SIMREADER_SEQUENCE", "nocard, none,read", 1);
    std::vector<int> finds, reads;
    for (int i = 0; i < 7; ++i) {
        const Reply r = Attempt();
        finds.push_back(r.find);
        reads.push_back(r.read);
    }
    EXPECT_THAT(finds, ::testing::ElementsAre(0x80, 0x9F, 0x9F, 0x80, 0x9F, 0x9F, 0x80));
    EXPECT_THAT(reads, ::testing::ElementsAre(0x41, 0x90, 0x41, 0x41, 0x90, 0x41, 0x41));

    // A new sequence starts from its first word, and so does the old one again.
    setenv("SIMREADER_SEQUENCE", "timeout,none", 1);
    EXPECT_EQ(Attempt().find, 2);
    setenv("SIMREADER_SEQUENCE", "nocard, none,read", 1);
    EXPECT_EQ(Attempt().find, 0x80);
    EXPECT_EQ(Attempt().find, 0x9F);
}

TEST_F(SimReaderTest, AnyOtherPortIsUnusable) {
    for (const int port : {0, -1, 1000, 1002, 1001 + 65536}) {
        SCOPED_TRACE(port);
        const Reply r = Attempt(port);
        EXPECT_EQ(r.find, 1);
        EXPECT_EQ(r.select, 1);
        EXPECT_EQ(r.read, 1);
    }
}

TEST_F(SimReaderTest, LongBlocksAreCutToTheBuffersWhileTheClaimedLengthsAreReported) {
    TempDir dir;
    const auto text = Pattern(300);
    const auto photo = Pattern(3000);
    WriteBytes(dir.path() / "big.wlt", photo);
    WriteText(dir.path() / "big.card", "text_hex = " + Hex(text) + "\ntext_length = 4294967295\nphoto = big.wlt\n");
    setenv("SIMREADER_CARD", (dir.path() / "big.card").c_str(), 1);

    Reply r = Attempt();
    ASSERT_EQ(r.read, 0x90);
    EXPECT_EQ(r.textLen, 4294967295u);
    EXPECT_EQ(r.photoLen, 3000u);
    EXPECT_TRUE(std::equal(r.text.begin(), r.text.begin() + TextCapacity, text.begin()));
    EXPECT_TRUE(std::equal(r.photo.begin(), r.photo.begin() + PhotoCapacity, photo.begin()));

    WriteText(dir.path() / "big.card", "photo_hex = 01 02 03\nphoto_length = 100000\ntext_length = 0\n");
    r = Attempt();
    ASSERT_EQ(r.read, 0x90);
    EXPECT_EQ(r.textLen, 0u);
    EXPECT_EQ(r.photoLen, 100000u);
    EXPECT_THAT(std::vector<unsigned char>(r.photo.begin(), r.photo.begin() + 4), ::testing::ElementsAre(1, 2, 3, 0));
}

TEST_F(SimReaderTest, FieldsAreCutOrPaddedAndRawValuesGoInAsGiven) {
    TempDir dir;
    WriteText(dir.path() / "odd.card",
              "\xEF\xBB\xBF# a card with odd fields\r\n"
              "name = 一二三四五六七八九十甲乙丙丁戊己\r\n"  // one character too many
              "nation_raw_hex = 3100\n"
              "birth = 1990\n"
              "address = \" 院 \"\n"
              "authority = \xF0\xA0\x80\x80\n"  // U+20000, beyond the first plane
              "valid_until = 长期\n");
    setenv("SIMREADER_CARD", (dir.path() / "odd.card").c_str(), 1);

    const Reply r = Attempt();
    ASSERT_EQ(r.read, 0x90);
    EXPECT_EQ(r.textLen, 256u);
    EXPECT_EQ(r.photoLen, 0u);
    EXPECT_EQ(Slot(r, Resident("name")), u"一二三四五六七八九十甲乙丙丁戊");
    EXPECT_EQ(Slot(r, Resident("sex")), u" ");
    EXPECT_EQ(Slot(r, Resident("nation")), std::u16string(u"1\0", 2));
    EXPECT_EQ(Slot(r, Resident("birth")), u"1990    ");
    EXPECT_EQ(Slot(r, Resident("address")), Padded(u" 院 ", Resident("address").bytes / 2));
    EXPECT_EQ(Slot(r, Resident("id")), Padded(u"", Resident("id").bytes / 2));
    EXPECT_EQ(Slot(r, Resident("authority")), Padded(u"\U00020000", Resident("authority").bytes / 2));
    EXPECT_EQ(Slot(r, Resident("valid_until")), Padded(u"长期", Resident("valid_until").bytes / 2));
}

TEST_F(SimReaderTest, CardFileIsReadAfreshOnEveryCall) {
    TempDir dir;
    const auto card = dir.path() / "card.card";
    setenv("SIMREADER_CARD", card.c_str(), 1);
    WriteText(card, "name = 甲\n");
    EXPECT_EQ(Slot(Attempt(), Resident("name").offset, 1), u"甲");
    WriteText(card, "name = 乙\n");
    EXPECT_EQ(Slot(Attempt(), Resident("name").offset, 1), u"乙");
    unsetenv("SIMREADER_CARD");
    EXPECT_EQ(Slot(Attempt(), Resident("name").offset, 3), u"陈思远");
}

TEST_F(SimReaderTest, BrokenCardFileFailsTheReadAndSaysWhyOnce) {
    struct Row {
        const char* label;
        const char* content;  // nullptr: no file at all
    };
    const Row rows[] = {
        {"missing file", nullptr},
        {"unknown key", "nmae = 甲\n"},
        {"no equals sign", "name 甲\n"},
        {"key given twice", "name = 甲\nname = 乙\n"},
        {"odd hex digits", "text_hex = 123\n"},
        {"not hex", "nation_raw_hex = 3g00\n"},
        {"length too large", "text_length = 4294967296\n"},
        {"negative length", "photo_length = -1\n"},
        {"broken UTF-8", "name = \xE9\x99\n"},
        {"encoded surrogate", "name = \xED\xA0\x80\n"},
        {"missing photo", "photo = nowhere.wlt\n"},
        {"photo is a directory", "photo = .\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        TempDir dir;
        const auto card = dir.path() / "broken.card";
        if (row.content != nullptr) WriteText(card, row.content);
        setenv("SIMREADER_CARD", card.c_str(), 1);

        ::testing::internal::CaptureStderr();
        const Reply first = Attempt();
        const Reply second = Attempt();
        const std::string said = ::testing::internal::GetCapturedStderr();

        EXPECT_EQ(first.find, 0x9F);
        EXPECT_EQ(first.select, 0x90);
        EXPECT_EQ(first.read, 0x41);
        EXPECT_EQ(second.read, 0x41);
        EXPECT_EQ(first.textLen, 0u);
        EXPECT_EQ(first.photoLen, 0u);
        EXPECT_TRUE(std::all_of(first.text.begin(), first.text.begin() + TextCapacity, [](unsigned char b) { return b == 0; }));
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_THAT(said, ::testing::HasSubstr(card.string()));
    }

    setenv("SIMREADER_CARD", CardsDir.c_str(), 1);  // a directory is no card either
    EXPECT_EQ(Attempt().read, 0x41);
}

TEST_F(SimReaderTest, DelayHoldsEachCall) {
    setenv("SIMREADER_DELAY_MS", "120", 1);
    const auto start = std::chrono::steady_clock::now();
    unsigned char buf[256] = {};
    EXPECT_EQ(find_(Port, buf, 1), 0x9F);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
}

TEST_F(SimReaderTest, ExtraCallsAnswerFromTheCardFile) {
    // The built-in card: no address appended, no fingerprints, the stand-in's ID.
    Extras e = ReadExtras();
    const Reply base = Attempt();
    ASSERT_EQ(e.readFingerprints, 0x90);
    EXPECT_EQ(e.textLen, base.textLen);
    EXPECT_EQ(e.photoLen, base.photoLen);
    EXPECT_TRUE(std::equal(base.text.begin(), base.text.begin() + TextCapacity, e.text.begin()));
    EXPECT_TRUE(std::equal(base.photo.begin(), base.photo.begin() + PhotoCapacity, e.photo.begin()));
    EXPECT_EQ(e.fingerprintsLen, 0u);
    ASSERT_EQ(e.appendedAddress, 0x90);
    EXPECT_EQ(e.addressLen, 70u);
    EXPECT_EQ(e.Address(), Padded(u"", 35));
    ASSERT_EQ(e.samIdResult, 0x90);
    EXPECT_EQ(e.SamId(), "000102030405060708090A0B0C0D0E0F");

    setenv("SIMREADER_CARD", (CardsDir / "moved.card").c_str(), 1);
    e = ReadExtras();
    ASSERT_EQ(e.appendedAddress, 0x90);
    EXPECT_EQ(e.Address(), Padded(u"上海市浦东新区张杨路500号2号楼1203室", 35));

    setenv("SIMREADER_CARD", (CardsDir / "fingerprints.card").c_str(), 1);
    e = ReadExtras();
    ASSERT_EQ(e.readFingerprints, 0x90);
    EXPECT_EQ(e.textLen, 256u);
    const auto file = ReadBytes(CardsDir / "fingerprints.fpt");
    ASSERT_EQ(file.size(), 1024u);
    EXPECT_EQ(e.fingerprintsLen, 1024u);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), e.fingerprints.begin()));

    // Claims beyond the buffers are reported, never written beyond them.
    TempDir dir;
    WriteBytes(dir.path() / "two.fpt", file);
    WriteText(dir.path() / "odd.card",
              "fingerprints = two.fpt\nfingerprints_length = 4294967295\n"
              "appended_address_hex = " + Hex(Pattern(90)) + "\nappended_address_length = 100000\n"
              "sam_id = ffffffff ffffffff ffffffff fffffffe\n");
    setenv("SIMREADER_CARD", (dir.path() / "odd.card").c_str(), 1);
    e = ReadExtras();
    ASSERT_EQ(e.readFingerprints, 0x90);
    EXPECT_EQ(e.fingerprintsLen, 4294967295u);
    ASSERT_EQ(e.appendedAddress, 0x90);
    EXPECT_EQ(e.addressLen, 100000u);
    const auto pattern = Pattern(AddressSize);
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), e.address.begin()));
    EXPECT_EQ(e.SamId(), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE");

    // A card file that cannot be read fails every call that reads it.
    WriteText(dir.path() / "odd.card", "fingerprints = nowhere.fpt\n");
    e = ReadExtras();
    EXPECT_EQ(e.readFingerprints, 0x41);
    EXPECT_EQ(e.appendedAddress, 0x41);
    EXPECT_EQ(e.samIdResult, 0x41);
}

TEST_F(SimReaderTest, ExtraCallsFollowTheFaultsAndFailOneByOne) {
    struct Row {
        const char* fault;
        const char* fail;
        int fingerprints, address, samId;
    };
    const Row rows[] = {
        {"none", "", 0x90, 0x90, 0x90},
        // The module's ID needs no card; the reads need one.
        {"nocard", "", 0x41, 0x41, 0x90},
        {"select", "", 0x41, 0x41, 0x90},
        {"read", "", 0x41, 0x41, 0x90},
        {"timeout", "", 2, 2, 2},
        {"unusable", "", 1, 1, 1},
        {"none", "fingerprints", 0x41, 0x90, 0x90},
        {"none", "appended_address", 0x90, 0x41, 0x90},
        {"none", "sam_id", 0x90, 0x90, 0x41},
        {"none", " Sam_ID , fingerprints", 0x41, 0x90, 0x41},
        {"none", "none", 0x90, 0x90, 0x90},
        {"none", "samid", 0x41, 0x41, 0x41},  // a misspelt call fails them all
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.fault) + " / " + row.fail);
        setenv("SIMREADER_FAULT", row.fault, 1);
        setenv("SIMREADER_FAIL", row.fail, 1);
        const Extras e = ReadExtras();
        EXPECT_EQ(e.readFingerprints, row.fingerprints);
        EXPECT_EQ(e.appendedAddress, row.address);
        EXPECT_EQ(e.samIdResult, row.samId);
        // The base read is not touched by SIMREADER_FAIL.
        if (std::string(row.fault) == "none") {
            EXPECT_EQ(Attempt().read, 0x90);
        }
    }

    ClearSettings();
    for (const int port : {0, 1000, 1002}) {
        SCOPED_TRACE(port);
        const Extras e = ReadExtras(port);
        EXPECT_EQ(e.readFingerprints, 1);
        EXPECT_EQ(e.appendedAddress, 1);
        EXPECT_EQ(e.samIdResult, 1);
    }
    // The tool always passes buffers, but a null one must not bring us down.
    EXPECT_EQ(library_->readFingerprints(Port, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1), 0x90);
    EXPECT_EQ(library_->readAppendedAddress(Port, nullptr, nullptr, 1), 0x90);
    EXPECT_EQ(library_->samId(Port, nullptr, 1), 0x90);
}

std::vector<std::string> Exports(const std::string& library) {
    const std::string command = "nm -D --defined-only '" + library + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::vector<std::string> symbols;
    if (!pipe) return symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::string text(line);
        text.erase(text.find_last_not_of("\n") + 1);
        symbols.push_back(text.substr(text.rfind(' ') + 1));
    }
    return symbols;
}

// The reader calls and the stand-in's marker and nothing else, which could
// clash with what the program defines; the base-only copy stands for a
// vendor's library without the three calls beyond the base read (nor the
// marker), and still reads.
TEST(SimReaderLibrary, ExportsTheReaderCallsAlone) {
    using ::testing::UnorderedElementsAre;
    EXPECT_THAT(Exports(CARDREADER_BIN_DIR "/libsdtapi.so"),
                UnorderedElementsAre("SDT_StartFindIDCard", "SDT_SelectIDCard", "SDT_ReadBaseMsg", "SDT_ReadBaseFPMsg",
                                     "SDT_ReadNewAppMsg", "SDT_GetSAMIDToStr", "simreader_simulated_reader"));
    const std::string baseOnly = CARDREADER_BIN_DIR "/../devices/base-only/libsdtapi.so";
    EXPECT_THAT(Exports(baseOnly), UnorderedElementsAre("SDT_StartFindIDCard", "SDT_SelectIDCard", "SDT_ReadBaseMsg"));

    void* handle = dlopen(baseOnly.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_EQ(dlsym(handle, "SDT_ReadBaseFPMsg"), nullptr);
    const auto read = reinterpret_cast<ReadFn>(dlsym(handle, "SDT_ReadBaseMsg"));
    ASSERT_NE(read, nullptr);
    unsigned char text[TextCapacity] = {}, photo[PhotoCapacity] = {};
    unsigned int textLen = 0, photoLen = 0;
    EXPECT_EQ(read(Port, text, &textLen, photo, &photoLen, 1), 0x90);
    EXPECT_EQ(textLen, 256u);
    dlclose(handle);
}

// GB 11643-1999: ISO 7064 MOD 11-2 over the first 17 digits; the 17th digit
// is odd for men; digits 7-14 are the birth date. Residence permits follow
// it with 810000, 820000 or 830000 in front; a foreign permanent resident
// card's number is its nationality's three letters and twelve digits.
TEST_F(SimReaderTest, SampleCardsCarryValidIdentityNumbers) {
    int cards = 0;
    std::set<std::string> kinds;
    for (const auto& file : SampleCardFiles()) {
        ++cards;
        SCOPED_TRACE(file.filename().string());
        auto values = CardValues(file);
        const std::string kind = values.count("kind") ? values["kind"] : "resident";
        kinds.insert(kind);
        if (kind == "foreign_permanent") {
            const std::string number = values["card_number"];
            ASSERT_EQ(number.size(), 15u);
            EXPECT_EQ(number.substr(0, 3), values["nationality"]);
            EXPECT_TRUE(std::all_of(number.begin(), number.begin() + 3, [](char c) { return c >= 'A' && c <= 'Z'; }));
            EXPECT_TRUE(std::all_of(number.begin() + 3, number.end(), [](char c) { return c >= '0' && c <= '9'; }));
        } else {
            const std::string id = values["id"];
            ASSERT_EQ(id.size(), 18u);
            static const int weights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
            int sum = 0;
            for (int i = 0; i < 17; ++i) {
                ASSERT_TRUE(std::isdigit(static_cast<unsigned char>(id[i])));
                sum += (id[i] - '0') * weights[i];
            }
            EXPECT_EQ(id[17], "10X98765432"[sum % 11]);
            EXPECT_EQ(id.substr(6, 8), values["birth"]);
            EXPECT_EQ((id[16] - '0') % 2 == 1, values["sex"] == "1");
            if (kind == "residence_permit") {
                EXPECT_THAT(id.substr(0, 6), ::testing::AnyOf("810000", "820000", "830000"));
            } else {
                const int province = std::stoi(id.substr(0, 2));
                EXPECT_TRUE(province >= 11 && province <= 65) << id;
            }
        }

        // Each sample card goes on the reader; one whose photo file is not
        // there yet must fail the read rather than pass without its photo.
        setenv("SIMREADER_CARD", file.c_str(), 1);
        const bool hasPhoto = std::filesystem::exists(CardsDir / values["photo"]);
        EXPECT_EQ(Attempt().read, hasPhoto ? 0x90 : 0x41);
    }
    EXPECT_GE(cards, 5);
    // A sample card of every kind the tool decodes.
    std::set<std::string> decoded;
    for (const KindLayout& kind : KindLayouts)
        if (IsDecoded(kind.kind)) decoded.emplace(kind.name);
    EXPECT_EQ(kinds, decoded);
}

}  // namespace
}  // namespace cardreader::test
