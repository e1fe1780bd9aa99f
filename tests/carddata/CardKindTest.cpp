// The card kinds: the marker that tells them apart, each kind's eight boxes
// and its own fields. The resident block is laid out from the design's literal
// offsets, so a wrong constant cannot pass; the other kinds' blocks come from
// their rows, whose offsets CardLayoutTest holds to the design.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "carddata/CardKind.h"
#include "carddata/Error.h"
#include "tests/support/CardBlock.h"

using namespace std::string_literals;

namespace cardreader {
namespace {

using test::CardBlock;
using Boxes = std::array<std::string, 8>;

// The boxes as the read command fills them: the kind's decoders, in order.
Boxes Shown(const CardBlock& block) {
    // Boxes past the end of the decoder list stay empty, so a kind with no decoders gives eight
    // empty strings.
    Boxes boxes;
    // The kind is detected from the same block, so every caller checks detection and decoding
    // together.
    const auto decoders = DisplayDecoders(DetectCardKind(block.text()));
    for (std::size_t i = 0; i < decoders.size(); ++i) boxes[i] = decoders[i](block.text());
    return boxes;
}

// Writes the two bytes of the marker field at 248 and 249, low byte first, because the text is
// UTF-16 little-endian: 0x2A with 0xFF is the full-width J. Returns the block so text() can follow
// in one expression.
CardBlock& Mark(CardBlock& block, std::uint8_t low, std::uint8_t high) {
    block.bytes[248] = low;
    block.bytes[249] = high;
    return block;
}

// Byte offsets and lengths are typed as literals. The last Put covers the tail up to byte 256,
// marker bytes included, and the block built this way is still detected as resident.
CardBlock ResidentBlock() {
    CardBlock block;
    block.Put(0, 30, u"陈思远")
        .Put(30, 2, u"1")
        .Put(32, 4, u"01")
        .Put(36, 16, u"19900315")
        .Put(52, 70, u"北京市朝阳区望京西路18号院")
        .Put(122, 36, u"110105199003151239")
        .Put(158, 30, u"北京市公安局朝阳分局")
        .Put(188, 16, u"20180610")
        .Put(204, 16, u"20380610")
        .Put(220, 36, u"");
    return block;
}

// Sex code 1 shows as 男 and nation 01 as 汉. The birth date gains 年, 月 and 日, and the two validity
// dates are joined by a hyphen.
const Boxes ResidentBoxes{"陈思远",
                          "男",
                          "汉",
                          "1990年03月15日",
                          "北京市朝阳区望京西路18号院",
                          "110105199003151239",
                          "北京市公安局朝阳分局",
                          "20180610-20380610"};

TEST(CardKindTest, ResidentCardFromLiteralOffsets) {
    const CardBlock block = ResidentBlock();
    EXPECT_EQ(DetectCardKind(block.text()), CardKind::Resident);
    EXPECT_EQ(Shown(block), ResidentBoxes);
}

// For each marked kind, only its ASCII capital with a zero high byte selects it. Any near miss
// leaves the block resident, and the resident boxes decode as before.
TEST(CardKindTest, OnlyTheMarkersExactlyChangeTheKind) {
    struct Row {
        std::string label;
        std::uint8_t low;
        std::uint8_t high;
        CardKind kind;
    };
    // Both bytes count: a marker's letter in the other case, with a high
    // byte, or in the high byte is some other character.
    std::vector<Row> rows{
        {"NUL", 0x00, 0x00, CardKind::Resident},
        {"space", 0x20, 0x00, CardKind::Resident},
        {"full-width J", 0x2A, 0xFF, CardKind::Resident},
    };
    for (const KindLayout& kind : KindLayouts) {
        // The kind with marker 0 is the one an unmarked block already gets, so there is no wrong
        // variant of it to build.
        if (kind.marker == 0) continue;
        const auto letter = static_cast<std::uint8_t>(kind.marker);
        const std::string name(1, static_cast<char>(letter));
        rows.push_back({name, letter, 0x00, kind.kind});
        // Setting bit 0x20 turns an ASCII capital into its lower case, for example 'J' 0x4A into
        // 'j' 0x6A.
        rows.push_back({"lower-case " + name, static_cast<std::uint8_t>(letter | 0x20), 0x00, CardKind::Resident});
        rows.push_back({name + " with high byte 01", letter, 0x01, CardKind::Resident});
        rows.push_back({name + " in the high byte", 0x00, letter, CardKind::Resident});
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        CardBlock block = ResidentBlock();
        Mark(block, row.low, row.high);
        EXPECT_EQ(DetectCardKind(block.text()), row.kind);
        if (row.kind == CardKind::Resident) {
            EXPECT_EQ(Shown(block), ResidentBoxes);
        }
    }
}

TEST(CardKindTest, ANonMarkerKeepsTheResidentNationError) {
    // The block that made permits fail: two spaces where a nation code would
    // be, under a character that is no marker.
    std::vector<std::uint8_t> markers{0x20, 0x00};
    for (const KindLayout& kind : KindLayouts)
        if (kind.marker != 0) markers.push_back(static_cast<std::uint8_t>(kind.marker | 0x20));
    for (const std::uint8_t marker : markers) {
        CardBlock block = ResidentBlock();
        block.Set(NationField, u"  ");
        Mark(block, marker, 0);
        // A near-miss marker must still pick the resident decoders, whose nation decoder, the
        // third, throws on two spaces.
        const auto decoders = DisplayDecoders(DetectCardKind(block.text()));
        try {
            decoders[2](block.text());
            // Records a failure if nothing is thrown. An exception of another type is not caught
            // here and fails the test by escaping.
            ADD_FAILURE() << "no error with marker " << int(marker);
        } catch (const ConversionError& e) {
            EXPECT_EQ(e.message(), "'  ' is not a valid integer value");
        }
    }
}

// The nation box of a permit is empty whatever the reserved place holds: spaces, digits, or a NUL
// and a letter. The pass number and the issue count appear in no box.
TEST(CardKindTest, ResidencePermitBoxes) {
    const struct {
        const char* label;
        std::u16string name, sex, reserved, birth, address, id, authority, from, until, pass, count;
        Boxes boxes;
    } rows[] = {
        {"Hong Kong holder, nation place two spaces",
         u"梁嘉欣", u"2", u"  ", u"19920611", u"广东省深圳市福田区福华路8号", u"810000199206110029", u"深圳市公安局",
         u"20190301", u"20240301", u"H12345678", u"01",
         {"梁嘉欣", "女", "", "1992年06月11日", "广东省深圳市福田区福华路8号", "810000199206110029", "深圳市公安局",
          "20190301-20240301"}},
        {"Taiwan holder, nation place holding digits",
         u"林志豪", u"1", u"01", u"19850203", u"福建省厦门市思明区", u"830000198502031017", u"厦门市公安局",
         u"20200110", u"20250110", u"T87654321", u"02",
         {"林志豪", "男", "", "1985年02月03日", "福建省厦门市思明区", "830000198502031017", "厦门市公安局",
          "20200110-20250110"}},
        {"Macau holder, nation place NUL and letters, padding inside fields",
         u" 何 美玲 ", u"\0"s, u"\0a"s, u"        ", u"  广东省珠海市  香洲区 ", u"820000199001010046", u"珠海市公安局\0"s,
         u" 2021050", u"长期", u"M00000001", u"10",
         {"何 美玲", "女", "", "年月日", "广东省珠海市  香洲区", "820000199001010046", "珠海市公安局", "2021050-长期"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Built from the permit kind's own rows by key, so each value lands at the offset the
        // layout table gives.
        const CardBlock block = CardBlock::Of(CardKind::ResidencePermit,
            {{"name", row.name}, {"sex", row.sex}, {"nation", row.reserved}, {"birth", row.birth},
             {"address", row.address}, {"id", row.id}, {"authority", row.authority}, {"valid_from", row.from},
             {"valid_until", row.until}, {"pass_number", row.pass}, {"issue_count", row.count}});
        EXPECT_EQ(DetectCardKind(block.text()), CardKind::ResidencePermit);
        EXPECT_EQ(Shown(block), row.boxes);
    }
}

// The name box joins the trimmed English and Chinese names with one space, or shows the English
// name alone when the Chinese one trims to nothing. Nationality fills the third box, the card
// number the id box and the authority code the authority box, and the address box stays empty. Sex
// code 9 shows 女.
TEST(CardKindTest, ForeignPermanentResidentCardBoxes) {
    // Sixty UTF-16 units fill the 120-byte english_name field exactly. The ASSERT keeps that row a
    // test of a full field.
    const std::u16string sixty = u"WOLFESCHLEGELSTEINHAUSEN BERGERDORFF ALEXANDRA MARIA THEODOR";
    ASSERT_EQ(sixty.size(), 60u);
    const struct {
        const char* label;
        std::u16string english, sex, number, nationality, chinese, from, until, birth, version, authority;
        Boxes boxes;
    } rows[] = {
        {"with a Chinese name",
         u"SMITH JOHN", u"1", u"CAN110080010104", u"CAN", u"约翰", u"20180510", u"20280510", u"19800101", u"02",
         u"1100",
         {"SMITH JOHN 约翰", "男", "CAN", "1980年01月01日", "", "CAN110080010104", "1100", "20180510-20280510"}},
        {"Chinese name all spaces",
         u"MÜLLER ANNA", u"2", u"DEU310085062802", u"DEU", u"", u"20190701", u"20290701", u"19850628", u"02",
         u"3100",
         {"MÜLLER ANNA", "女", "DEU", "1985年06月28日", "", "DEU310085062802", "3100", "20190701-20290701"}},
        {"Chinese name of NULs",
         u"TANAKA HANAKO", u"2", u"JPN440090111503", u"JPN", std::u16string(15, u'\0'), u"20170615",
         u"20270615", u"19901115", u"02", u"4400",
         {"TANAKA HANAKO", "女", "JPN", "1990年11月15日", "", "JPN440090111503", "4400", "20170615-20270615"}},
        {"English name fills its 60 characters, over where an address would be",
         sixty, u"9", u"AUT110075031201", u"AUT", u"亚历山德拉", u"20180101", u"20280101", u"19750312", u"02",
         u"1100",
         {"WOLFESCHLEGELSTEINHAUSEN BERGERDORFF ALEXANDRA MARIA THEODOR 亚历山德拉", "女", "AUT",
          "1975年03月12日", "", "AUT110075031201", "1100", "20180101-20280101"}},
        {"padding and zeros at the ends of every field",
         u"  O'NEIL MARY  ", u"1", u"\0IRL1100880202"s, u"IRL", u"\0玛丽 "s, u"20200202", u"长期", u" 1988",
         u"02", u" 11",
         {"O'NEIL MARY 玛丽", "男", "IRL", "1988年月日", "", "IRL1100880202", "11", "20200202-长期"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const CardBlock block = CardBlock::Of(CardKind::ForeignPermanent,
            {{"english_name", row.english}, {"sex", row.sex}, {"card_number", row.number},
             {"nationality", row.nationality}, {"chinese_name", row.chinese}, {"valid_from", row.from},
             {"valid_until", row.until}, {"birth", row.birth}, {"card_version", row.version},
             {"authority_code", row.authority}});
        EXPECT_EQ(DetectCardKind(block.text()), CardKind::ForeignPermanent);
        EXPECT_EQ(Shown(block), row.boxes);
    }
}

TEST(CardKindTest, DetailsOfEachKind) {
    const CardBlock permit = CardBlock::Of(CardKind::ResidencePermit,
        {{"birth", u"19920611"}, {"valid_from", u"20190301"}, {"valid_until", u"20240301"},
         {"pass_number", u"H12345678"}, {"issue_count", u"01"}});
    const CardBlock foreign = CardBlock::Of(CardKind::ForeignPermanent,
        {{"english_name", u"SMITH JOHN"}, {"card_number", u"CAN110080010104"}, {"nationality", u"CAN"},
         {"chinese_name", u"约翰"}, {"valid_from", u"20180510"}, {"valid_until", u"20280510"}, {"birth", u"19800101"},
         {"card_version", u"02"}, {"authority_code", u"1100"}});

    using Texts = std::map<std::string, std::string>;
    const struct {
        const char* label;
        CardBlock block;
        CardKind kind;
        Texts fields;
    } rows[] = {
        {"resident", ResidentBlock(), CardKind::Resident,
         {{"birth_date", "19900315"}, {"valid_from", "20180610"}, {"valid_until", "20380610"}}},
        {"residence permit", permit, CardKind::ResidencePermit,
         {{"birth_date", "19920611"},
          {"valid_from", "20190301"},
          {"valid_until", "20240301"},
          {"pass_number", "H12345678"},
          {"issue_count", "01"}}},
        {"foreign permanent", foreign, CardKind::ForeignPermanent,
         {{"birth_date", "19800101"},
          {"valid_from", "20180510"},
          {"valid_until", "20280510"},
          {"english_name", "SMITH JOHN"},
          {"chinese_name", "约翰"},
          {"nationality", "CAN"},
          {"card_version", "02"},
          {"authority_code", "1100"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Find returns null for a key the details do not hold.
        const CardDetails got = DecodeCardDetails(row.block.text());
        EXPECT_EQ(got.kind, row.kind);
        Texts found;
        // Only rows with a record key are looked up, because a row without one yields no field.
        for (const FieldRow& field : LayoutOf(row.kind).rows)
            if (const std::string* text = got.Find(field.key); text != nullptr && !field.key.empty())
                found[std::string(field.key)] = *text;
        EXPECT_EQ(found, row.fields);
        // Equal counts show that every field in the details comes from a keyed row of this kind's
        // layout, with nothing extra.
        EXPECT_EQ(got.fields.size(), row.fields.size());
    }
}

// The names a record's "kind" carries, typed as integrators read them, from
// the marker bytes that make each kind.
TEST(CardKindTest, EachMarkerGivesItsKindsPublishedName) {
    const struct {
        std::uint8_t low;
        const char* name;
    } rows[] = {{0, "resident"}, {'J', "residence_permit"}, {'I', "foreign_permanent"}, {'Y', "foreign_permanent_2023"}};
    for (const auto& row : rows) {
        CardBlock block = ResidentBlock();
        // The marker's low byte alone picks the kind. Zero leaves the block resident, as in the
        // other tests.
        EXPECT_EQ(CardKindName(DetectCardKind(Mark(block, row.low, 0).text())), row.name) << row.name;
    }
}

// A kind without rows is recognised and never decoded: a resident card's
// bytes under its marker give no box at all, rather than a stranger's texts.
TEST(CardKindTest, AKindWithoutRowsShowsNothing) {
    // A kind that IsDecoded rejects is still named by detection, but it gives eight empty boxes
    // and no detail fields. block.Mark here is CardBlock's own member, which takes the marker
    // character.
    for (const KindLayout& kind : KindLayouts) {
        if (IsDecoded(kind.kind)) continue;
        SCOPED_TRACE(kind.name);
        CardBlock block = ResidentBlock();
        block.Mark(kind.marker);
        EXPECT_EQ(DetectCardKind(block.text()), kind.kind);
        EXPECT_EQ(Shown(block), Boxes{});
        EXPECT_TRUE(DecodeCardDetails(block.text()).fields.empty());
    }
}

}  // namespace
}  // namespace cardreader
