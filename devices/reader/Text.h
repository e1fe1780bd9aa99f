// Text helpers the stand-ins share: blanks at the ends of a value, hex bytes
// and strict UTF-8. Header-only, so every target that compiles a stand-in's
// sources in (the fuzzers do) gets them with the include path alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace simreader {

// `s` without any of `blanks` at either end.
inline std::string_view Trim(std::string_view s, std::string_view blanks = " \t") {
    const auto first = s.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

inline int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Two digits, upper case, as a person reads a status byte.
inline std::string HexByte(unsigned value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value & 0xFFu);
    return text;
}

// A module ID as the library hands it out: two upper-case hex digits a
// byte and a NUL, never more than `SamIdStringSize` (33) bytes in all.
inline void WriteSamIdString(std::span<const std::uint8_t> id, char* out) {
    std::string text;
    for (const std::uint8_t b : id.first(std::min<std::size_t>(id.size(), 16))) text += HexByte(b);
    std::memcpy(out, text.c_str(), text.size() + 1);
}

struct HexBytes {
    std::vector<std::uint8_t> head;  // the first bytes, as many as were asked to be kept
    std::size_t count = 0;           // all the bytes the text holds
    std::optional<char> badDigit;    // the first character that is no hex digit
    bool odd = false;                // a digit left over at the end
    bool ok() const { return !badDigit && !odd; }
};

// Hex bytes with blanks (space, tab) allowed between the digits. Only the
// first `keep` bytes are stored and the rest counted, so a long value costs
// no more memory than its reader can use. Stops at the first bad digit.
inline HexBytes ParseHex(std::string_view text, std::size_t keep) {
    HexBytes bytes;
    int high = -1;
    for (const char c : text) {
        if (c == ' ' || c == '\t') continue;
        const int digit = HexDigit(c);
        if (digit < 0) {
            bytes.badDigit = c;
            return bytes;
        }
        if (high < 0) {
            high = digit;
            continue;
        }
        if (bytes.head.size() < keep) bytes.head.push_back(static_cast<std::uint8_t>(high << 4 | digit));
        ++bytes.count;
        high = -1;
    }
    bytes.odd = high >= 0;
    return bytes;
}

// Strict UTF-8 (no overlong forms, no encoded surrogates) to UTF-16, so that
// characters beyond the first plane come out as surrogate pairs. Empty when
// the text is not UTF-8.
inline std::optional<std::u16string> Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto lead = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        char32_t c;
        char32_t min;
        if (lead < 0x80) { extra = 0; c = lead; min = 0; }
        else if ((lead & 0xE0) == 0xC0) { extra = 1; c = lead & 0x1F; min = 0x80; }
        else if ((lead & 0xF0) == 0xE0) { extra = 2; c = lead & 0x0F; min = 0x800; }
        else if ((lead & 0xF8) == 0xF0) { extra = 3; c = lead & 0x07; min = 0x10000; }
        else return std::nullopt;
        if (s.size() - i - 1 < extra) return std::nullopt;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += extra + 1;
    }
    return out;
}

}  // namespace simreader
