// Decoding of the text block, field by field, over blocks made with CardBlock.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "carddata/CardKind.h"
#include "carddata/CardText.h"
#include "carddata/Error.h"
#include "tests/support/CardBlock.h"

using namespace std::string_literals;

namespace cardreader {
namespace {

using test::CardBlock;

// A resident card's display text, as its box shows it.
std::string Shown(Display field, const CardBlock& block) {
    // Always decodes as Resident, whatever marker the block holds, so these tests cover only the
    // resident decoders.
    return DisplayText(CardKind::Resident, field, block.text());
}

// Returns the message of any Error the call throws, or "(no error)" when nothing is thrown. A
// missing error then shows as a string mismatch. Exceptions of other types pass through.
std::string ErrorMessageOf(auto&& call) {
    try {
        call();
    } catch (const Error& e) {
        return e.message();
    }
    return "(no error)";
}

TEST(CardTextTest, GoodCardDecodesAllEightFields) {
    const CardBlock block = CardBlock::Sample();
    EXPECT_EQ(Shown(Display::Name, block), "张三");
    EXPECT_EQ(Shown(Display::Sex, block), "男");
    EXPECT_EQ(Shown(Display::Nation, block), "汉");
    EXPECT_EQ(Shown(Display::Birth, block), "1990年01月01日");
    EXPECT_EQ(Shown(Display::Address, block), "北京市东城区 测试路1号");
    EXPECT_EQ(Shown(Display::IdNumber, block), "11010119900101001X");
    EXPECT_EQ(Shown(Display::Authority, block), "北京市公安局东城分局");
    EXPECT_EQ(Shown(Display::Validity, block), "20100101-20200101");
}

TEST(CardTextTest, AllZeroBlockGivesEmptyNameFemaleThenNationError) {
    const CardBlock block;
    EXPECT_EQ(Shown(Display::Name, block), "");
    EXPECT_EQ(Shown(Display::Sex, block), "女");
    // The nation field's two NUL units reach the integer conversion and are quoted in the message.
    // The s suffix keeps the embedded NULs, which a plain literal would cut short.
    EXPECT_EQ(ErrorMessageOf([&] { Shown(Display::Nation, block); }), "'\0\0' is not a valid integer value"s);
}

// Only the code unit '1' gives 男. Every other unit, including '0', '9', a space, NUL and the
// full-width one, gives 女.
TEST(CardTextTest, SexCodes) {
    const struct {
        std::u16string code;
        std::string shown;
    } rows[] = {
        {u"1", "男"}, {u"2", "女"}, {u"0", "女"}, {u"9", "女"},
        {u" ", "女"}, {u"\0"s, "女"}, {u"１", "女"},
    };
    for (const auto& row : rows) {
        const CardBlock block = CardBlock().Set(SexField, row.code);
        EXPECT_EQ(Shown(Display::Sex, block), row.shown) << "code unit " << int(row.code[0]);
    }
}

// The rows require the following. Leading spaces and a sign are accepted, and $, x, X or 0x mark
// hex, so $A is 10. A NUL ends the number, so a digit then NUL reads as 1, while NUL then a digit
// reads as nothing and fails. A trailing space fails. Values outside 1 to 56 show as empty instead
// of failing, and a failing message quotes both units.
TEST(CardTextTest, NationCodes) {
    const struct {
        const char* label;
        std::u16string code;
        std::optional<std::string> shown;  // empty: the conversion error below
        std::string message;
    } rows[] = {
        {"01", u"01", "汉", ""},
        {"56", u"56", "基诺", ""},
        {"46", u"46", "德昂", ""},
        {"00", u"00", "", ""},
        {"57", u"57", "", ""},
        {"minus one", u"-1", "", ""},
        {"plus one", u"+1", "汉", ""},
        {"space digit", u" 1", "汉", ""},
        {"digit NUL", u"1\0"s, "汉", ""},
        {"dollar hex", u"$A", "朝鲜", ""},
        {"x hex", u"xA", "朝鲜", ""},
        {"X hex lower digit", u"Xa", "朝鲜", ""},
        {"x one", u"x1", "汉", ""},
        {"digit space", u"1 ", std::nullopt, "'1 ' is not a valid integer value"},
        {"letters", u"ab", std::nullopt, "'ab' is not a valid integer value"},
        {"0x without digit", u"0x", std::nullopt, "'0x' is not a valid integer value"},
        {"0X without digit", u"0X", std::nullopt, "'0X' is not a valid integer value"},
        {"dollar NUL", u"$\0"s, std::nullopt, "'$\0' is not a valid integer value"s},
        {"sign then prefix", u"-$", std::nullopt, "'-$' is not a valid integer value"},
        {"sign then x", u"+x", std::nullopt, "'+x' is not a valid integer value"},
        {"sign alone", u"- ", std::nullopt, "'- ' is not a valid integer value"},
        {"two spaces", u"  ", std::nullopt, "'  ' is not a valid integer value"},
        {"space NUL", u" \0"s, std::nullopt, "' \0' is not a valid integer value"s},
        {"NUL digit", u"\0"s u"1", std::nullopt, "'\0" "1' is not a valid integer value"s},
        {"two NULs", u"\0\0"s, std::nullopt, "'\0\0' is not a valid integer value"s},
        {"full-width digits", u"０１", std::nullopt, "'０１' is not a valid integer value"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const CardBlock block = CardBlock().Set(NationField, row.code);
        if (row.shown) {
            EXPECT_EQ(Shown(Display::Nation, block), *row.shown);
        } else {
            EXPECT_EQ(ErrorMessageOf([&] { Shown(Display::Nation, block); }), row.message);
        }
    }
}

// Values are held to 32 bits: INT_MAX and INT_MIN pass, and one beyond either throws. Hex above
// 7FFFFFFF throws rather than wrapping to a negative number. Leading spaces are skipped, but a tab
// is not, and an empty string throws.
TEST(CardTextTest, StrToIntRange) {
    EXPECT_EQ(StrToInt("2147483647"), 2147483647);
    // Written as a difference because the literal 2147483648 does not fit in int.
    EXPECT_EQ(StrToInt("-2147483648"), -2147483647 - 1);
    EXPECT_EQ(StrToInt("$7FFFFFFF"), 2147483647);
    EXPECT_EQ(StrToInt("0x1f"), 31);
    EXPECT_EQ(StrToInt("   007"), 7);
    EXPECT_EQ(ErrorMessageOf([] { StrToInt("2147483648"); }), "'2147483648' is not a valid integer value");
    EXPECT_EQ(ErrorMessageOf([] { StrToInt("-2147483649"); }), "'-2147483649' is not a valid integer value");
    EXPECT_EQ(ErrorMessageOf([] { StrToInt("$80000000"); }), "'$80000000' is not a valid integer value");
    EXPECT_EQ(ErrorMessageOf([] { StrToInt(""); }), "'' is not a valid integer value");
    EXPECT_EQ(ErrorMessageOf([] { StrToInt("\t1"); }), "'\t1' is not a valid integer value");
}

// Only bytes below 33 are dropped, and only from the ends: '!' is 33 and stays, and so do 0x7F and
// inner bytes. The ideographic space's UTF-8 bytes are all above 127 and stay too, so those bytes
// must count as large, not as negative chars.
TEST(CardTextTest, TrimStripsBytesBelow33AtBothEnds) {
    const struct {
        std::string in;
        std::string out;
    } rows[] = {
        {"", ""},
        {"   ", ""},
        {"\0\0\0"s, ""},
        {"\0 abc \0"s, "abc"},
        {"\t\r\n\x1f" "a b\x01\x7f\x01", "a b\x01\x7f"},
        {"a\0b"s, "a\0b"s},
        {"!x!", "!x!"},
        {"　王　", "　王　"},
        {" 　王　 \0"s, "　王　"},
    };
    // Prints the size rather than the text, since the inputs hold NULs and control bytes.
    for (const auto& row : rows) EXPECT_EQ(Trim(row.in), row.out) << "input of " << row.in.size() << " bytes";
}

// An inner NUL survives, and ideographic spaces at the ends are kept because their bytes are not
// below 33.
TEST(CardTextTest, NameIsTrimmedAtBothEnds) {
    const struct {
        std::u16string name;
        std::string shown;
    } rows[] = {
        {u"王小明            ", "王小明"},
        {u"\0\0王\0小明\t\r"s, "王\0小明"s},
        {u"\x1f\x01 李四 \x0a", "李四"},
        {u"\x3000李四\x3000", "　李四　"},
    };
    for (const auto& row : rows) {
        const CardBlock block = CardBlock().Set(NameField, row.name);
        EXPECT_EQ(Shown(Display::Name, block), row.shown);
    }
}

TEST(CardTextTest, AddressIdNumberAndAuthorityAreTrimmed) {
    const CardBlock block = CardBlock()
                                .Set(AddressField, u" 北京市 东城区  景山前街 ")
                                .Set(IdNumberField, u"1234")
                                .Set(AuthorityField, u"某某公安局");
    // Runs of spaces inside the address are kept; only its ends are trimmed.
    EXPECT_EQ(Shown(Display::Address, block), "北京市 东城区  景山前街");
    EXPECT_EQ(Shown(Display::IdNumber, block), "1234");
    EXPECT_EQ(Shown(Display::Authority, block), "某某公安局");
}

// The trimmed text is cut into its first four bytes, the next two and the next two, each followed
// by 年, 月 or 日. A short text leaves the later parts empty, and bytes after the eighth are dropped.
// The cuts count bytes, not characters, so a UTF-8 character can be split.
TEST(CardTextTest, BirthIsCutByBytes) {
    const struct {
        std::u16string birth;
        std::string shown;
    } rows[] = {
        {u"19900101", "1990年01月01日"},
        {u"        ", "年月日"},
        {u"", "年月日"},
        {u"1990    ", "1990年月日"},
        {u" 1990010", "1990年01月0日"},
        {u"199001", "1990年01月日"},
        {u"abcdefgh", "abcd年ef月gh日"},
        // 长期 is six bytes: four, then two, then nothing.
        {u"长期", "\xE9\x95\xBF\xE6" "年" "\x9C\x9F" "月日"},
        // Twelve bytes: the last four are dropped.
        {u"出生日期", "\xE5\x87\xBA\xE7" "年" "\x94\x9F" "月" "\xE6\x97" "日"},
    };
    for (const auto& row : rows) {
        const CardBlock block = CardBlock().Set(BirthField, row.birth);
        EXPECT_EQ(Shown(Display::Birth, block), row.shown);
    }
}

// Each date is trimmed on its own before the hyphen join, so two empty dates give just "-".
TEST(CardTextTest, ValidityJoinsTrimmedDates) {
    const struct {
        std::u16string from;
        std::u16string until;
        std::string shown;
    } rows[] = {
        {u"20100101", u"20200101", "20100101-20200101"},
        {u"20100101", u"长期      ", "20100101-长期"},
        {u" 2010   ", u"\0\0 2020"s, "2010-2020"},
        {u"", u"", "-"},
    };
    for (const auto& row : rows) {
        const CardBlock block = CardBlock().Set(ValidFromField, row.from).Set(ValidUntilField, row.until);
        EXPECT_EQ(Shown(Display::Validity, block), row.shown);
    }
}

// Bytes are read as little-endian 16-bit units and written as UTF-8. Zero units are kept, and a
// trailing odd byte is ignored. A high half followed by a low half becomes one four-byte sequence.
// Any half without its partner becomes the three-byte replacement, so of two highs and a low, only
// the second high pairs.
TEST(CardTextTest, Ucs2ToNarrow) {
    const std::string replacement = "\xEF\xBF\xBD";
    const struct {
        const char* label;
        std::vector<std::uint8_t> bytes;
        std::string narrow;
    } rows[] = {
        {"empty", {}, ""},
        {"ascii", {'A', 0, 'z', 0}, "Az"},
        {"zero units stay", {'a', 0, 0, 0, 'b', 0, 0, 0}, "a\0b\0"s},
        {"odd last byte ignored", {'a', 0, 'b'}, "a"},
        {"two-byte", {0xE9, 0x00, 0xFF, 0x07}, "\xC3\xA9\xDF\xBF"},
        {"three-byte", {0x00, 0x08, 0x49, 0x6C, 0xFF, 0xFF}, "\xE0\xA0\x80汉\xEF\xBF\xBF"},
        {"pair", {0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},
        {"highest pair", {0xFF, 0xDB, 0xFF, 0xDF}, "\xF4\x8F\xBF\xBF"},
        {"lone high before a char", {0x3D, 0xD8, 'A', 0}, replacement + "A"},
        {"lone high at the end", {'A', 0, 0x3D, 0xD8}, "A" + replacement},
        {"lone low", {0x00, 0xDE, 'A', 0}, replacement + "A"},
        {"low then high", {0x00, 0xDE, 0x3D, 0xD8}, replacement + replacement},
        {"two highs then low", {0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE}, replacement + "\xF0\x9F\x98\x80"},
        {"high then odd byte", {0x3D, 0xD8, 0x00}, replacement},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(Ucs2ToNarrow(row.bytes), row.narrow);
    }
}

TEST(CardTextTest, SurrogatesInFields) {
    const std::string replacement = "\xEF\xBF\xBD";
    const CardBlock paired = CardBlock().Set(NameField, u"王\xD83D\xDE00");
    EXPECT_EQ(Shown(Display::Name, paired), "王\xF0\x9F\x98\x80");

    const CardBlock lone = CardBlock().Set(NameField, u"\xDE00王\xD83D");
    EXPECT_EQ(Shown(Display::Name, lone), replacement + "王" + replacement);

    // The name's last unit is a high half, the sex code its low half: each
    // field is converted on its own, so neither sees a pair.
    CardBlock split;
    // Fourteen spaces and the high half fill the name's fifteen units. FieldText keeps the spaces,
    // and the display trims them away, leaving only the replacement. The sex box shows 女 because
    // its unit is not '1'.
    split.Set(NameField, std::u16string(14, u' ') + u"\xD83D").Set(SexField, u"\xDE00");
    EXPECT_EQ(FieldText(split.text(), NameField), std::string(14, ' ') + replacement);
    EXPECT_EQ(Shown(Display::Name, split), replacement);
    EXPECT_EQ(FieldText(split.text(), SexField), replacement);
    EXPECT_EQ(Shown(Display::Sex, split), "女");
}

// FieldText converts the field without trimming. An untouched name is fifteen NUL units, Set pads
// a short value with spaces, and a NUL written on purpose stays.
TEST(CardTextTest, FieldTextKeepsPaddingAndZeros) {
    EXPECT_EQ(FieldText(CardBlock().text(), NameField), std::string(15, '\0'));
    EXPECT_EQ(FieldText(CardBlock().Set(NationField, u"1").text(), NationField), "1 ");
    EXPECT_EQ(FieldText(CardBlock().Set(NationField, u"1\0"s).text(), NationField), "1\0"s);
}

}  // namespace
}  // namespace cardreader
