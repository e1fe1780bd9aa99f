// Text helpers the stand-ins share: blanks at the ends of a value and hex
// bytes; UTF-8 is carddata/Utf8.h's, the tool's own. Header-only, so every
// target that compiles a stand-in's sources in (the fuzzers do) gets them
// with the include path alone.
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

}  // namespace simreader
