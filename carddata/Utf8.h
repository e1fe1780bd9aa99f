// UTF-8, both ways, for every part of the tree: the card's texts are made
// into it, card files and file names are read from it. Header-only, so the
// stand-ins take it with the include path alone, as they take the layouts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cardreader::utf8 {

inline constexpr char32_t Replacement = 0xFFFD;

struct Character {
    char32_t code;
    std::size_t length;  // in bytes
};

// The well-formed character at the start of s: shortest form only, no
// encoded surrogate, nothing past U+10FFFF. None for a stray or cut-off
// byte, and for an empty s.
constexpr std::optional<Character> Next(std::string_view s) {
    if (s.empty()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(s[0]);
    if (lead < 0x80) return Character{lead, 1};
    std::size_t length = 0;
    char32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (s.size() < length) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(s[i]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        code = (code << 6) | (next & 0x3F);
    }
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return Character{code, length};
}

// Every byte of s belongs to a well-formed character; NUL is one like any other.
constexpr bool IsValid(std::string_view s) {
    while (!s.empty()) {
        const auto character = Next(s);
        if (!character) return false;
        s.remove_prefix(character->length);
    }
    return true;
}

// The text as UTF-16, characters beyond the first plane as surrogate pairs;
// none when the text is not UTF-8.
inline std::optional<std::u16string> ToUtf16(std::string_view s) {
    std::u16string out;
    while (!s.empty()) {
        const auto character = Next(s);
        if (!character) return std::nullopt;
        char32_t code = character->code;
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        s.remove_prefix(character->length);
    }
    return out;
}

// One code point, which the caller keeps at or below U+10FFFF.
inline void Append(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace cardreader::utf8
