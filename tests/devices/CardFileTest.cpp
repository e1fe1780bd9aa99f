// Card files of each kind: where their keys land in the text block, the
// marker each kind gets, and the keys a kind does not have.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "CardFile.h"
#include "carddata/CardKind.h"

namespace cardreader::test {
namespace {

using simreader::Card;
using simreader::CardError;
using simreader::ParseCard;

const std::filesystem::path CardsDir = std::filesystem::path(CARDREADER_SOURCE_DIR) / "devices" / "cards";

Card Parse(const std::string& text) {
    return ParseCard(text, [](const std::string&) { return simreader::PhotoBytes{}; });
}

// `units` UCS-2 characters at byte `offset`.
std::u16string At(const Card& card, std::size_t offset, std::size_t units) {
    std::u16string s;
    for (std::size_t i = 0; i < units; ++i)
        s.push_back(static_cast<char16_t>(card.text.at(offset + 2 * i) | card.text.at(offset + 2 * i + 1) << 8));
    return s;
}

std::u16string Padded(std::u16string s, std::size_t units) {
    s.resize(units, u' ');
    return s;
}

std::string ErrorOf(const std::string& text) {
    try {
        Parse(text);
    } catch (const CardError& e) {
        return e.what();
    }
    return "(no error)";
}

CardText TextOf(const Card& card) { return CardText(card.text.data(), CardTextSize); }

// "resident, residence_permit or foreign_permanent", and any kind added later.
std::string KindNames() {
    std::string names;
    for (std::size_t i = 0; i < KindLayouts.size(); ++i) {
        if (i > 0) names += i + 1 < KindLayouts.size() ? ", " : " or ";
        names += KindLayouts[i].name;
    }
    return names;
}

// Files a card names, by name: "fp<N>" holds N bytes, "missing" is none.
Card ParseWithFiles(const std::string& text) {
    return ParseCard(text, [](const std::string& name) {
        if (name == "missing") throw CardError("'missing': no such file");
        simreader::PhotoBytes bytes;
        bytes.size = name.starts_with("fp") ? std::stoul(name.substr(2)) : 0;
        bytes.head.assign(std::min<std::size_t>(bytes.size, simreader::PhotoCapacity), 0x5A);
        return bytes;
    });
}

std::string ErrorWithFiles(const std::string& text) {
    try {
        ParseWithFiles(text);
    } catch (const CardError& e) {
        return e.what();
    }
    return "(no error)";
}

std::vector<std::uint8_t> Ucs2(const std::u16string& s) {
    std::vector<std::uint8_t> bytes;
    for (const char16_t c : s) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return bytes;
}

TEST(CardFileTest, ResidencePermitKeysLandWhereThePermitHoldsThem) {
    const Card card = Parse(
        "kind = residence_permit\n"
        "name = 何嘉敏\n"
        "sex = 2\n"
        "birth = 19930725\n"
        "address = 广东省深圳市\n"
        "id = 810000199307250242\n"
        "authority = 深圳市公安局\n"
        "valid_from = 20190912\n"
        "valid_until = 20240912\n"
        "pass_number = H60321587X\n"  // one character too many
        "issue_count = 1\n");
    ASSERT_EQ(card.text.size(), 256u);
    EXPECT_EQ(card.textLength, 256u);
    EXPECT_EQ(At(card, 0, 15), Padded(u"何嘉敏", 15));
    EXPECT_EQ(At(card, 30, 1), u"2");
    EXPECT_EQ(At(card, 32, 2), u"  ");
    EXPECT_EQ(At(card, 36, 8), u"19930725");
    EXPECT_EQ(At(card, 52, 35), Padded(u"广东省深圳市", 35));
    EXPECT_EQ(At(card, 122, 18), u"810000199307250242");
    EXPECT_EQ(At(card, 158, 15), Padded(u"深圳市公安局", 15));
    EXPECT_EQ(At(card, 188, 8), u"20190912");
    EXPECT_EQ(At(card, 204, 8), u"20240912");
    EXPECT_EQ(At(card, 220, 9), u"H60321587");
    EXPECT_EQ(At(card, 238, 2), u"1 ");
    EXPECT_EQ(At(card, 242, 3), u"   ");
    EXPECT_EQ(At(card, 248, 1), u"J");
    EXPECT_EQ(At(card, 250, 3), u"   ");
    EXPECT_EQ(DetectCardKind(TextOf(card)), CardKind::ResidencePermit);
}

TEST(CardFileTest, ForeignCardKeysLandWhereTheForeignCardHoldsThem) {
    const Card card = Parse(
        "kind = foreign_permanent\n"
        "english_name = MARTIN LUCAS\n"
        "sex = 1\n"
        "card_number = FRA310088041622\n"
        "nationality = FRA\n"
        "chinese_name = 马丁\n"
        "valid_from = 20180305\n"
        "valid_until = 20280305\n"
        "birth = 19880416\n"
        "card_version = 02\n"
        "authority_code = 3100\n");
    ASSERT_EQ(card.text.size(), 256u);
    EXPECT_EQ(At(card, 0, 60), Padded(u"MARTIN LUCAS", 60));
    EXPECT_EQ(At(card, 120, 1), u"1");
    EXPECT_EQ(At(card, 122, 15), u"FRA310088041622");
    EXPECT_EQ(At(card, 152, 3), u"FRA");
    EXPECT_EQ(At(card, 158, 15), Padded(u"马丁", 15));
    EXPECT_EQ(At(card, 188, 8), u"20180305");
    EXPECT_EQ(At(card, 204, 8), u"20280305");
    EXPECT_EQ(At(card, 220, 8), u"19880416");
    EXPECT_EQ(At(card, 236, 2), u"02");
    EXPECT_EQ(At(card, 240, 4), u"3100");
    EXPECT_EQ(At(card, 248, 1), u"I");
    EXPECT_EQ(At(card, 250, 3), u"   ");
    EXPECT_EQ(DetectCardKind(TextOf(card)), CardKind::ForeignPermanent);
}

TEST(CardFileTest, AResidentCardIsTheSameWithOrWithoutItsKind) {
    const std::string fields = "name = 陈思远\nnation = 01\nid = 110105199003151239\n";
    const Card plain = Parse(fields);
    const Card named = Parse("kind = resident\n" + fields);
    EXPECT_EQ(plain.text, named.text);
    EXPECT_EQ(At(plain, 220, 18), Padded(u"", 18));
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
        EXPECT_EQ(std::vector<std::uint8_t>(card.text.begin() + 248, card.text.begin() + 250), row.at248);
        EXPECT_EQ(DetectCardKind(TextOf(card)), row.kind);
    }
}

TEST(CardFileTest, RawKeysWorkForEveryKindsFields) {
    const Card permit = Parse("kind = residence_permit\nnation_raw_hex = 2000 2000\npass_number_raw_hex = 48\n");
    EXPECT_EQ(At(permit, 32, 2), u"  ");
    EXPECT_EQ(At(permit, 220, 9), std::u16string(u"\x48\0\0\0\0\0\0\0\0", 9));

    const Card foreign = Parse("kind = foreign_permanent\nchinese_name_raw_hex = 00d8 4100\n");
    EXPECT_EQ(At(foreign, 158, 3), std::u16string(u"\xD800\x41\0", 3));

    // A whole block wins over the kind, as it wins over every field.
    const Card hex = Parse("kind = foreign_permanent\ntext_hex = 4a00\n");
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
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const Card card = ParseWithFiles(row.text);
        EXPECT_EQ(card.appendedAddress, row.address);
        EXPECT_EQ(card.appendedAddressLength, row.addressLength);
        EXPECT_EQ(card.fingerprints, std::vector<std::uint8_t>(row.fingerprints, 0x5A));
        EXPECT_EQ(card.fingerprintsLength, row.fingerprintsLength);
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
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(ErrorWithFiles(row.text), row.error);
    }
}

// A test aid for the foreign permanent resident card of 2023, whose layout
// is not public: its marker over a block of any other kind's fields.
TEST(CardFileTest, MarkerYPutsThe2023ForeignCardsMarkerOnAnyBlock) {
    for (const char* kind : {"resident", "foreign_permanent"}) {
        SCOPED_TRACE(kind);
        const Card card = Parse(std::string("kind = ") + kind + "\nmarker = Y\n");
        ASSERT_EQ(card.text.size(), 256u);
        EXPECT_EQ(card.text[248], 0x59);
        EXPECT_EQ(card.text[249], 0x00);
    }
}

// The new kinds' sample cards, read back box by box.
TEST(CardFileTest, SampleCardsOfTheNewKindsShowTheirKeys) {
    const struct {
        const char* file;
        CardKind kind;
        std::vector<std::string> boxes;
    } rows[] = {
        {"permit.card", CardKind::ResidencePermit,
         {"何嘉敏", "女", "", "1993年07月25日", "广东省深圳市福田区福中三路1006号诺德中心12楼",
          "810000199307250242", "深圳市公安局福田分局", "20190912-20240912"}},
        {"foreign.card", CardKind::ForeignPermanent,
         {"MARTIN LUCAS ANTOINE 马丁卢卡", "男", "FRA", "1988年04月16日", "", "FRA310088041622", "3100",
          "20180305-20280305"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const Card card = simreader::LoadCardFile(CardsDir / row.file);
        EXPECT_GT(card.photo.size(), 0u) << "the sample's photo is missing";
        const CardText text = TextOf(card);
        ASSERT_EQ(DetectCardKind(text), row.kind);
        std::vector<std::string> boxes;
        for (const FieldDecoder decode : DisplayDecoders(row.kind)) boxes.push_back(decode(text));
        EXPECT_EQ(boxes, row.boxes);
    }
}

TEST(CardFileTest, SampleCardsOfAMovedHolderAndOfTwoFingerprints) {
    const Card moved = simreader::LoadCardFile(CardsDir / "moved.card");
    EXPECT_EQ(moved.appendedAddress, Ucs2(Padded(u"上海市浦东新区张杨路500号2号楼1203室", 35)));
    EXPECT_EQ(DisplayDecoders(CardKind::Resident)[4](TextOf(moved)), "福建省福州市鼓楼区五四路158号");
    EXPECT_TRUE(moved.fingerprints.empty());

    const Card fingerprints = simreader::LoadCardFile(CardsDir / "fingerprints.card");
    ASSERT_EQ(fingerprints.fingerprints.size(), 1024u);
    EXPECT_EQ(fingerprints.fingerprintsLength, 1024u);
    // Two stand-in templates, each tagged with its number.
    EXPECT_EQ(std::string(fingerprints.fingerprints.begin(), fingerprints.fingerprints.begin() + 5), "CRFP\x01");
    EXPECT_EQ(std::string(fingerprints.fingerprints.begin() + 512, fingerprints.fingerprints.begin() + 517), "CRFP\x02");
    EXPECT_EQ(fingerprints.appendedAddress, Ucs2(Padded(u"", 35)));
    for (const Card* card : {&moved, &fingerprints}) EXPECT_GT(card->photo.size(), 0u) << "a sample's photo is missing";
}

}  // namespace
}  // namespace cardreader::test

