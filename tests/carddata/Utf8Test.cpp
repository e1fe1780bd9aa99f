// The one UTF-8 decoder: what counts as a character, and the way back.
#include "carddata/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace cardreader {
namespace {

using namespace std::string_literals;

// A row with length 0 is text Next must refuse; any other row gives the code point and the number
// of bytes it takes.
TEST(Utf8Test, OnlyShortestWellFormedCharactersAreRead) {
    const struct {
        const char* label;
        std::string bytes;
        // The NUL row is built with the s suffix so the string holds one zero byte; a plain
        // literal would stop at the NUL and give an empty string.
        char32_t code;  // 0 with length 0: not a character
        std::size_t length;
    } rows[] = {
        {"ASCII", "A", U'A', 1},
        {"NUL", "\0"s, 0, 1},
        {"two bytes", "\xC3\xA9", U'é', 2},
        {"three bytes", "张", U'张', 3},
        {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
        {"largest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"overlong two", "\xC0\xAF", 0, 0},
        {"overlong three", "\xE0\x80\xAF", 0, 0},
        {"overlong four", "\xF0\x80\x80\xAF", 0, 0},
        {"encoded surrogate", "\xED\xA0\x80", 0, 0},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"stray continuation", "\x80", 0, 0},
        {"cut off", "\xE5\xBC", 0, 0},
        {"continuation missing", "\xE5" "A" "\xA0", 0, 0},
        {"empty", "", 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto character = utf8::Next(row.bytes);
        // ASSERT stops the row before character is dereferenced when its presence is wrong.
        ASSERT_EQ(character.has_value(), row.length != 0);
        if (character) {
            EXPECT_EQ(character->code, row.code);
            EXPECT_EQ(character->length, row.length);
        }
        // With "x" after it, a refused character must make the whole text invalid. The empty row
        // becomes just "x", which is valid, so it expects true.
        EXPECT_EQ(utf8::IsValid(row.bytes + "x"), row.length != 0 || row.bytes.empty());
    }
}

TEST(Utf8Test, ToUtf16PairsBeyondTheFirstPlaneAndRefusesBadText) {
    // The four-byte character lies beyond the first plane, so the UTF-16 result holds it as a
    // surrogate pair: four units in all for three characters.
    EXPECT_EQ(utf8::ToUtf16("张A\xF0\x9F\x98\x80"), u"张A\U0001F600");
    EXPECT_EQ(utf8::ToUtf16(""), u"");
    // One bad byte makes the whole conversion nullopt, not a partial string.
    EXPECT_EQ(utf8::ToUtf16("A\xFF"), std::nullopt);
}

TEST(Utf8Test, AppendIsTheWayBack) {
    // The codes sit at the borders between encoded lengths: U+07FF and U+0800 on either side of
    // the two/three-byte line, U+10000 first of the four-byte range, U+10FFFF the largest.
    for (const char32_t code : {U'\0', U'A', U'\u07FF', U'\u0800', U'张', U'\uFFFD', U'\U00010000', U'\U0010FFFF'}) {
        std::string out;
        utf8::Append(out, code);
        const auto back = utf8::Next(out);
        ASSERT_TRUE(back) << static_cast<unsigned>(code);
        EXPECT_EQ(back->code, code);
        // Next consuming exactly out.size() bytes shows Append wrote one character and nothing
        // more.
        EXPECT_EQ(back->length, out.size());
    }
}

}  // namespace
}  // namespace cardreader
