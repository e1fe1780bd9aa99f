// Decoding of the card's text block: UCS-2 to UTF-8, trimming, the nation
// code's integer conversion and the rules the layouts' rows name.
#include "carddata/CardText.h"

#include <limits>

#include "carddata/Error.h"
#include "carddata/Utf8.h"

namespace cardreader {
namespace {

bool IsHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Byte-wise cut that tolerates positions past the end, so a short birth date
// still yields its separators.
std::string_view Cut(std::string_view s, std::size_t pos, std::size_t count) {
    return pos < s.size() ? s.substr(pos, count) : std::string_view{};
}

}  // namespace

std::string Ucs2ToNarrow(std::span<const std::uint8_t> bytes) {
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) -> char32_t {
        return static_cast<char32_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    };
    std::string out;
    out.reserve(units * 3);
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = unit(i);
        if (IsHighSurrogate(u) && i + 1 < units && IsLowSurrogate(unit(i + 1))) {
            utf8::Append(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
            utf8::Append(out, utf8::Replacement);
        } else {
            utf8::Append(out, u);
        }
    }
    return out;
}

std::string FieldText(CardText text, CardField field) {
    return Ucs2ToNarrow(text.subspan(field.offset, field.bytes));
}

std::string Trim(std::string_view s) {
    auto blank = [](char c) { return static_cast<unsigned char>(c) < 33; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::int32_t StrToInt(std::string_view s) {
    auto fail = [s]() -> ConversionError {
        return ConversionError(std::string("'").append(s).append("' is not a valid integer value"));
    };

    std::string_view t = s.substr(0, s.find('\0'));
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);

    int base = 10;
    bool negative = false;
    if (!t.empty() && (t.front() == '$' || t.front() == 'x' || t.front() == 'X')) {
        base = 16;
        t.remove_prefix(1);
    } else if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        base = 16;
        t.remove_prefix(2);
    } else if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) throw fail();

    // Accumulated as a magnitude; the negative limit is one larger.
    const std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + (negative ? 1 : 0);
    std::int64_t value = 0;
    for (char c : t) {
        const int digit = HexDigit(c);
        if (digit < 0 || digit >= base) throw fail();
        value = value * base + digit;
        if (value > limit) throw fail();
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

std::string TrimmedField(CardText text, CardField field) { return Trim(FieldText(text, field)); }

std::string SexText(CardText text, CardField field) { return FieldText(text, field) == "1" ? "男" : "女"; }

std::string BirthText(CardText text, CardField field) {
    const std::string t = Trim(FieldText(text, field));
    std::string out;
    out += Cut(t, 0, 4);
    out += "年";
    out += Cut(t, 4, 2);
    out += "月";
    out += Cut(t, 6, 2);
    out += "日";
    return out;
}

}  // namespace cardreader
