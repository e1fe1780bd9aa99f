// Card files of each kind: where their keys land in the text block, the
// marker each kind gets, and the keys a kind does not have.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "CardFile.h"
#include "carddata/CardKind.h"
#include "support/SampleCards.h"

namespace cardreader::test {
namespace {

using simreader::Card;
using simreader::CardError;
using simreader::ParseCard;

const std::filesystem::path& CardsDir = SampleCardsDir;

// Reads the given number of UCS-2 code units from the card's text block, starting at a byte
// offset, low byte first and high byte shifted left by 8; for example, the bytes 0x41 0x00 give
// one unit of value 0x0041. Because it uses at(), a read past the end of the block throws
// std::out_of_range and fails the test rather than reading stray memory.
std::u16string At(const Card& card, std::size_t offset, std::size_t units) {
    std::u16string s;
    for (std::size_t i = 0; i < units; ++i)
        s.push_back(static_cast<char16_t>(card.text.at(offset + 2 * i) | card.text.at(offset + 2 * i + 1) << 8));
    return s;
}

// Pads with spaces up to the given number of units, and resize also cuts a longer string down to
// that many, so Padded(u"", 35) is 35 spaces.
std::u16string Padded(std::u16string s, std::size_t units) {
    s.resize(units, u' ');
    return s;
}

// Hands the first CardTextSize bytes of the card's text to DetectCardKind and the decoders in the
// form they take.
CardText TextOf(const Card& card) { return CardText(card.text.data(), CardTextSize); }

// "resident, residence_permit or foreign_permanent", and any kind added later.
std::string KindNames() {
    std::string names;
    // Names are joined in KindLayouts order: the first gets no separator, the last gets " or " and
    // every other one ", ", so three kinds give "a, b or c". The last layout is found by address,
    // and the empty check comes first, so a single kind would appear bare.
    for (const KindLayout& kind : KindLayouts)
        names.append(names.empty() ? "" : &kind == &KindLayouts.back() ? " or " : ", ").append(kind.name);
    return names;
}

// Files a card names, by name: "fp<N>" holds N bytes, "missing" is none, and
// any other name an empty file.
Card Parse(const std::string& text) {
    // ParseCard calls this loader for each file a card names, so the tests need no files on disk.
    return ParseCard(text, [](const std::string& name) {
        if (name == "missing") throw CardError("'missing': no such file");
        simreader::PhotoBytes bytes;
        // A name like "fp512" gives a size of 512, and any name not starting with "fp" gives 0.
        bytes.size = name.starts_with("fp") ? std::stoul(name.substr(2)) : 0;
        // The head holds at most PhotoCapacity bytes, all 0x5A, while size keeps the full count;
        // the appended-keys test expects its fingerprint bytes to be 0x5A.
        bytes.head.assign(std::min<std::size_t>(bytes.size, simreader::PhotoCapacity), 0x5A);
        return bytes;
    });
}

// Gives the CardError message, or "(no error)" when the text parses, so a row that should fail
// shows a readable mismatch; any other exception type still escapes and fails the test.
std::string ErrorOf(const std::string& text) {
    try {
        Parse(text);
    } catch (const CardError& e) {
        return e.what();
    }
    return "(no error)";
}

// Writes each unit as two bytes, low byte first, the same order At reads, so expected appended
// addresses can be compared byte for byte with the card's.
std::vector<std::uint8_t> Ucs2(const std::u16string& s) {
    std::vector<std::uint8_t> bytes;
    for (const char16_t c : s) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return bytes;
}

// Each kind's keys, by its rows: a value shorter than its field is padded
// with spaces, one character too long is cut; the tail after the last row is
// spaces, and the marker the kind's.
TEST(CardFileTest, EveryKindsKeysLandWhereItsRowsHoldThem) {
    // Builds one card file per kind with a value for every one of its rows, then checks where each
    // value lands in the 256-byte block.
    for (const KindLayout& kind : KindLayouts) {
        SCOPED_TRACE(kind.name);
        std::string file = "kind = " + std::string(kind.name) + "\n";
        std::vector<std::u16string> expected;
        for (std::size_t i = 0; i < kind.rows.size(); ++i) {
            const FieldRow& row = kind.rows[i];
            // Each row gets its own letter, so a value written into another row's place shows up
            // as a wrong letter.
            const char letter = static_cast<char>('A' + i);
            const std::size_t units = row.bytes / 2;
            // Even rows get one letter and odd rows one more than the field holds; a 30-byte row
            // (15 units) gets 16 letters and is expected to be cut to 15.
            const std::string value(i % 2 == 0 ? 1 : units + 1, letter);
            file += std::string(row.name) + " = " + value + "\n";
            // Widening char to char16_t one by one gives the same letters because they are ASCII;
            // substr cuts the value to the field and Padded fills it out with spaces.
            expected.push_back(Padded(std::u16string(value.begin(), value.end()).substr(0, units), units));
        }
        const Card card = Parse(file);
        ASSERT_EQ(card.text.size(), 256u);
        // However few keys are given, the block and its stated length are both the full 256 bytes.
        EXPECT_EQ(card.textLength, 256u);
        for (std::size_t i = 0; i < kind.rows.size(); ++i) {
            SCOPED_TRACE(kind.rows[i].name);
            EXPECT_EQ(At(card, kind.rows[i].offset, kind.rows[i].bytes / 2), expected[i]);
        }
        // From the end of the kind's last row up to the marker, the block must be spaces.
        const std::size_t tail = TailOffset(kind);
        const std::size_t marker = KindMarkerField.offset;
        EXPECT_EQ(At(card, tail, (marker - tail) / 2), Padded(u"", (marker - tail) / 2));
        // A kind whose marker is 0 leaves a space in the marker's place.
        EXPECT_EQ(At(card, marker, 1), kind.marker != 0 ? std::u16string(1, kind.marker) : u" ");
        // The marker takes 2 bytes; everything after them, up to CardTextSize, must be spaces as
        // well.
        EXPECT_EQ(At(card, marker + 2, (CardTextSize - marker - 2) / 2), Padded(u"", (CardTextSize - marker - 2) / 2));
        EXPECT_EQ(DetectCardKind(TextOf(card)), kind.kind);
    }
}

TEST(CardFileTest, AResidentCardIsTheSameWithOrWithoutItsKind) {
    // A file with no kind key is built as a resident card.
    const std::string fields = "name = 陈思远\nnation = 01\nid = 110105199003151239\n";
    const Card plain = Parse(fields);
    const Card named = Parse("kind = resident\n" + fields);
    EXPECT_EQ(plain.text, named.text);
    const std::size_t tail = TailOffset(LayoutOf(CardKind::Resident));
    // The run of spaces checked here goes from the resident tail to the end of the block and so
    // covers the marker's place, which means a resident card gets a space there.
    EXPECT_EQ(At(plain, tail, (CardTextSize - tail) / 2), Padded(u"", (CardTextSize - tail) / 2));
    EXPECT_EQ(DetectCardKind(TextOf(plain)), CardKind::Resident);
}

TEST(CardFileTest, MarkerKeyOverridesTheKindsMarker) {
    const struct {
        const char* label;
        std::string text;
        std::vector<std::uint8_t> at248;
        CardKind kind;
    } rows[] = {
        {"permit with j", "kind = residence_permit\nmarker = j\n", {0x6A, 0x00}, CardKind::Resident},
        {"permit with J and high byte 01", "kind = residence_permit\nmarker_raw_hex = 4A01\n", {0x4A, 0x01},
         CardKind::Resident},
        {"permit with a space", "kind = residence_permit\nmarker = \"\"\n", {0x20, 0x00}, CardKind::Resident},
        {"foreign card with a NUL", "kind = foreign_permanent\nmarker_raw_hex = 00\n", {0x00, 0x00},
         CardKind::Resident},
        {"resident with J", "marker = J\n", {0x4A, 0x00}, CardKind::ResidencePermit},
        {"resident with I over raw reserved bytes", "reserved_raw_hex = 5900 5900\nmarker = I\n", {0x49, 0x00},
         CardKind::ForeignPermanent},
        {"resident keeps its raw reserved bytes", "reserved_raw_hex = " + std::string(56, '0') + "5A00\n",
         {0x5A, 0x00}, CardKind::Resident},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Card card = Parse(row.text);
        // Compares the two raw bytes in the marker's place, so a high byte other than zero (as in
        // the 4A01 row) is checked exactly.
        const auto marker = card.text.begin() + static_cast<std::ptrdiff_t>(KindMarkerField.offset);
        EXPECT_EQ(std::vector<std::uint8_t>(marker, marker + 2), row.at248);
        // Detection goes by the marker bytes and not by the kind key, so a row whose marker
        // belongs to another kind expects that other kind.
        EXPECT_EQ(DetectCardKind(TextOf(card)), row.kind);
    }
}

TEST(CardFileTest, RawKeysWorkForEveryKindsFields) {
    // Raw hex may hold spaces between byte groups. pass_number gets a single byte, and the rest of
    // its field reads as zero bytes rather than spaces.
    const Card permit = Parse("kind = residence_permit\nnation_raw_hex = 2000 2000\npass_number_raw_hex = 48\n");
    EXPECT_EQ(At(permit, FieldNamed(PermitRows, "nation").offset, 2), u"  ");
    EXPECT_EQ(At(permit, FieldNamed(PermitRows, "pass_number").offset, 9), std::u16string(u"\x48\0\0\0\0\0\0\0\0", 9));

    // Raw units are stored as given, even a lone surrogate such as 0xD800, and the unit after the
    // given bytes is zero.
    const Card foreign = Parse("kind = foreign_permanent\nchinese_name_raw_hex = 00d8 4100\n");
    EXPECT_EQ(At(foreign, FieldNamed(ForeignRows, "chinese_name").offset, 3), std::u16string(u"\xD800\x41\0", 3));

    // A whole block wins over the kind, as it wins over every field.
    const Card hex = Parse("kind = foreign_permanent\ntext_hex = 4a00\n");
    // text_hex replaces the whole block, so text holds just its 2 bytes and is not padded out to
    // 256.
    EXPECT_EQ(hex.text, (std::vector<std::uint8_t>{0x4A, 0x00}));
}

TEST(CardFileTest, KeysOfAnotherKindAndUnknownKindsAreRefused) {
    const struct {
        const char* label;
        const char* text;
        std::string error;
    } rows[] = {
        {"pass number without a kind", "name = 甲\npass_number = H1\n",
         "line 2: 'pass_number' is not a key of a resident card"},
        {"resident name on a foreign card", "kind = foreign_permanent\nname = 甲\n",
         "line 2: 'name' is not a key of a foreign_permanent card"},
        {"address on a foreign card, raw", "address_raw_hex = 00\nkind = foreign_permanent\n",
         "line 1: 'address_raw_hex' is not a key of a foreign_permanent card"},
        {"english name on a permit", "kind = residence_permit\nenglish_name = A\n",
         "line 2: 'english_name' is not a key of a residence_permit card"},
        {"a kind of our own", "kind = permit\n", "line 1: kind must be " + KindNames()},
        {"a kind in capitals", "kind = RESIDENT\n", "line 1: kind must be " + KindNames()},
        {"kind given twice", "kind = resident\nkind = resident\n", "line 2: 'kind' is given twice"},
        {"kind_raw_hex", "kind_raw_hex = 00\n", "line 1: unknown key 'kind_raw_hex'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(ErrorOf(row.text), row.error);
    }
}

TEST(CardFileTest, AppendedAddressFingerprintsAndModuleIdKeys) {
    const struct {
        const char* label;
        std::string text;
        std::vector<std::uint8_t> address;
        std::uint32_t addressLength;
        std::size_t fingerprints;
        std::uint32_t fingerprintsLength;
        std::array<std::uint8_t, 16> samId;
    } rows[] = {
        {"none given: spaces, no fingerprints, the stand-in's ID", "", Ucs2(Padded(u"", 35)), 70, 0, 0,
         simreader::DefaultSamId},
        {"an address, padded", "appended_address = 上海市浦东新区\n", Ucs2(Padded(u"上海市浦东新区", 35)), 70, 0, 0,
         simreader::DefaultSamId},
        {"an address of all 35 characters", "appended_address = " + std::string(35, 'x') + "\n",
         Ucs2(std::u16string(35, u'x')), 70, 0, 0, simreader::DefaultSamId},
        {"an address beyond the first plane, as a pair", "appended_address = \xF0\xA0\x80\x80\n",
         Ucs2(Padded(u"\U00020000", 35)), 70, 0, 0, simreader::DefaultSamId},
        {"raw address bytes and a claimed length", "appended_address_hex = 00d8 4100\nappended_address_length = 900\n",
         {0x00, 0xD8, 0x41, 0x00}, 900, 0, 0, simreader::DefaultSamId},
        {"raw address bytes beyond 70 are counted, not kept",
         "appended_address_hex = " + std::string(2 * 80, 'a') + "\n", std::vector<std::uint8_t>(70, 0xAA), 80, 0, 0,
         simreader::DefaultSamId},
        {"an empty fingerprint file", "fingerprints = fp0\n", Ucs2(Padded(u"", 35)), 70, 0, 0,
         simreader::DefaultSamId},
        {"one template", "fingerprints = fp512\n", Ucs2(Padded(u"", 35)), 70, 512, 512, simreader::DefaultSamId},
        {"two templates, a length claimed", "fingerprints = fp1024\nfingerprints_length = 70000\n",
         Ucs2(Padded(u"", 35)), 70, 1024, 70000, simreader::DefaultSamId},
        {"a module ID", "sam_id = ffeeddcc bbaa9988 77665544 33221100\n", Ucs2(Padded(u"", 35)), 70, 0, 0,
         {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00}},
    };
    // Each row gives one field's value and expects defaults for the rest: 35 spaces of address
    // with a length of 70, no fingerprints and DefaultSamId.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Card card = Parse(row.text);
        // A character beyond the first plane takes two units, and raw bytes beyond 70 are dropped
        // (80 given, 70 kept) while the length still says 80.
        EXPECT_EQ(card.appendedAddress, row.address);
        EXPECT_EQ(card.appendedAddressLength, row.addressLength);
        // The fingerprint bytes come from the loader's head, so a file "fpN" gives N bytes of
        // 0x5A.
        EXPECT_EQ(card.fingerprints, std::vector<std::uint8_t>(row.fingerprints, 0x5A));
        // fingerprints_length and appended_address_length are stored as claimed, even when they
        // differ from the size of the bytes (70000 against 1024).
        EXPECT_EQ(card.fingerprintsLength, row.fingerprintsLength);
        // The hex of sam_id may be grouped with spaces, and its bytes are kept in the order they
        // are written.
        EXPECT_EQ(card.samId, row.samId);
        EXPECT_EQ(card.textLength, 256u);  // the block itself is untouched
    }
}

TEST(CardFileTest, AnAddressThatDoesNotFitOrAFingerprintFileOfAnotherSizeIsRefused) {
    const struct {
        const char* label;
        std::string text;
        std::string error;
    } rows[] = {
        {"36 characters", "appended_address = " + std::string(36, 'x') + "\n",
         "line 1: the appended address has 36 UCS-2 characters; at most 35 fit"},
        {"34 characters and one beyond the first plane", "appended_address = " + std::string(34, 'x') + "\xF0\xA0\x80\x80\n",
         "line 1: the appended address has 36 UCS-2 characters; at most 35 fit"},
        {"broken UTF-8", "appended_address = \xE9\x99\n", "line 1: not valid UTF-8"},
        {"an address of another kind's key", "appended_address_raw_hex = 00\n",
         "line 1: unknown key 'appended_address_raw_hex'"},
        {"fingerprints of 100 bytes", "name = x\nfingerprints = fp100\n",
         "line 2: 'fp100' holds 100 bytes; a fingerprint file holds 0, 512 or 1024"},
        {"fingerprints of 513 bytes", "fingerprints = fp513\n",
         "line 1: 'fp513' holds 513 bytes; a fingerprint file holds 0, 512 or 1024"},
        {"fingerprints of 2048 bytes", "fingerprints = fp2048\n",
         "line 1: 'fp2048' holds 2048 bytes; a fingerprint file holds 0, 512 or 1024"},
        {"a missing fingerprint file", "fingerprints = missing\n", "line 1: 'missing': no such file"},
        {"no file named", "fingerprints = \"\"\n", "line 1: fingerprints names no file"},
        {"a module ID of 15 bytes", "sam_id = " + std::string(30, '1') + "\n",
         "line 1: sam_id takes 16 bytes in hex, not 15"},
        {"a module ID of 17 bytes", "sam_id = " + std::string(34, '1') + "\n",
         "line 1: sam_id takes 16 bytes in hex, not 17"},
        {"a module ID that is no hex", "sam_id = 0g\n", "line 1: 'g' is not a hex digit"},
        {"a length beyond 32 bits", "fingerprints_length = 4294967296\n",
         "line 1: expected a whole number from 0 to 4294967295"},
    };
    // The surrogate pair row fails like the 36-character row because its 34 + 2 units make 36.
    // Fingerprint files must hold exactly 0, 512 or 1024 bytes, and lengths must fit in 32 bits.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(ErrorOf(row.text), row.error);
    }
}

// A test aid for a kind whose layout is not public (the foreign permanent
// resident card of 2023): its marker over a block of any other kind's fields.
TEST(CardFileTest, TheMarkerOfAKindWithoutRowsGoesOnAnyBlock) {
    // Every kind without a decoded layout is paired with every decoded kind's block.
    for (const KindLayout& undecoded : KindLayouts) {
        if (IsDecoded(undecoded.kind)) continue;
        for (const KindLayout& kind : KindLayouts) {
            if (!IsDecoded(kind.kind)) continue;
            SCOPED_TRACE(std::string(undecoded.name) + " over " + std::string(kind.name));
            // The undecoded kind's marker is written as a single char over the decoded kind's
            // block.
            const Card card = Parse("kind = " + std::string(kind.name) + "\nmarker = " +
                                    std::string(1, static_cast<char>(undecoded.marker)) + "\n");
            ASSERT_EQ(card.text.size(), 256u);
            EXPECT_EQ(At(card, KindMarkerField.offset, 1), std::u16string(1, undecoded.marker));
            // Detection follows the marker alone, so the block reads as the undecoded kind.
            EXPECT_EQ(DetectCardKind(TextOf(card)), undecoded.kind);
        }
    }
}

// Every sample card in devices/cards/, of whatever kind: it reads as the kind
// it names, with its photo, its boxes decode, and each value it gives shows
// where its row's rule puts it.
TEST(CardFileTest, EverySampleCardReadsAsItsKind) {
    std::set<std::string_view> kindsSeen;
    for (const auto& file : SampleCardFiles()) {
        SCOPED_TRACE(file.filename().string());
        // CardValues gives the keys as written in the file, and these are checked against what the
        // card decodes to.
        const auto keys = CardValues(file);
        const Card card = simreader::LoadCardFile(file);
        EXPECT_GT(card.photo.size(), 0u) << "the sample's photo is missing";
        const CardText text = TextOf(card);
        // A sample without a kind key is taken to be resident, matching how the parser builds such
        // a file.
        const std::string named = keys.contains("kind") ? keys.at("kind") : "resident";
        const CardKind kind = DetectCardKind(text);
        ASSERT_EQ(CardKindName(kind), named);
        kindsSeen.insert(CardKindName(kind));

        std::array<std::string, DisplayCount> boxes;
        const auto decoders = DisplayDecoders(kind);
        // Every display box of the kind must decode without throwing.
        for (std::size_t i = 0; i < DisplayCount; ++i) ASSERT_NO_THROW(boxes[i] = decoders[i](text));
        const CardDetails details = DecodeCardDetails(text);
        for (const FieldRow& row : LayoutOf(kind).rows) {
            const auto given = keys.find(std::string(row.name));
            if (given == keys.end()) continue;
            SCOPED_TRACE(row.name);
            // Rows with a key must decode to exactly the value given; rows with an empty key are
            // not checked this way.
            if (!row.key.empty()) {
                ASSERT_NE(details.Find(row.key), nullptr);
                EXPECT_EQ(*details.Find(row.key), given->second);
            }
            // Only these four rules are expected to show the given text inside the row's display
            // box; other rules are not checked against the box.
            const bool shownAsGiven = row.rule == Rule::Trim || row.rule == Rule::ValidFrom ||
                                      row.rule == Rule::ValidUntil || row.rule == Rule::AlsoNamed;
            if (shownAsGiven && row.shows != Display::None) {
                EXPECT_NE(boxes[static_cast<std::size_t>(row.shows)].find(given->second), std::string::npos);
            }
        }
    }
    // A kind the tool decodes has a sample card to show it with.
    for (const KindLayout& kind : KindLayouts) {
        if (IsDecoded(kind.kind)) {
            EXPECT_TRUE(kindsSeen.count(kind.name)) << kind.name << " has no sample card";
        }
    }
}

TEST(CardFileTest, SampleCardsOfAMovedHolderAndOfTwoFingerprints) {
    const Card moved = simreader::LoadCardFile(CardsDir / "moved.card");
    EXPECT_EQ(moved.appendedAddress, Ucs2(Padded(u"上海市浦东新区张杨路500号2号楼1203室", 35)));
    // Display box 4 of a resident card still shows the address from the text block, not the
    // appended one.
    EXPECT_EQ(DisplayDecoders(CardKind::Resident)[4](TextOf(moved)), "福建省福州市鼓楼区五四路158号");
    EXPECT_TRUE(moved.fingerprints.empty());

    const Card fingerprints = simreader::LoadCardFile(CardsDir / "fingerprints.card");
    ASSERT_EQ(fingerprints.fingerprints.size(), 1024u);
    EXPECT_EQ(fingerprints.fingerprintsLength, 1024u);
    // Two stand-in templates, each tagged with its number.
    EXPECT_EQ(std::string(fingerprints.fingerprints.begin(), fingerprints.fingerprints.begin() + 5), "CRFP\x01");
    EXPECT_EQ(std::string(fingerprints.fingerprints.begin() + 512, fingerprints.fingerprints.begin() + 517), "CRFP\x02");
    // A card that gives no appended address still carries 35 spaces of one.
    EXPECT_EQ(fingerprints.appendedAddress, Ucs2(Padded(u"", 35)));
    for (const Card* card : {&moved, &fingerprints}) EXPECT_GT(card->photo.size(), 0u) << "a sample's photo is missing";
}

}  // namespace
}  // namespace cardreader::test

