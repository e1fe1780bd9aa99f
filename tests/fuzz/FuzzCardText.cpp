// Fuzzes the text block decoding: any 256 bytes a reader hands over must give
// each kind's eight texts or the nation field's conversion error, and nothing
// else; only the kinds' markers change how a block reads.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "carddata/CardKind.h"
#include "carddata/CardText.h"
#include "carddata/Error.h"
#include "carddata/Utf8.h"

using namespace cardreader;
using fuzz::Check;
using fuzz::Fail;

namespace {

// Written from the rules, not from the code: split off the prefix or sign,
// then let from_chars judge the digits.
std::optional<std::int32_t> ExpectedInt(std::string_view s) {
    s = s.substr(0, s.find('\0'));
    const auto first = s.find_first_not_of(' ');
    if (first == std::string_view::npos) return std::nullopt;
    s.remove_prefix(first);
    int base = 10;
    bool negative = false;
    if (s.starts_with("0x") || s.starts_with("0X")) {
        base = 16;
        s.remove_prefix(2);
    } else if (s.starts_with('$') || s.starts_with('x') || s.starts_with('X')) {
        base = 16;
        s.remove_prefix(1);
    } else if (s.starts_with('+') || s.starts_with('-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // from_chars on an unsigned type takes no sign of its own.
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
    if (error != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    const std::uint64_t limit = std::uint64_t{std::numeric_limits<std::int32_t>::max()} + (negative ? 1 : 0);
    if (magnitude > limit) return std::nullopt;
    return static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                              : static_cast<std::int64_t>(magnitude));
}

std::string ConversionMessage(std::string_view s) { return "'" + std::string(s) + "' is not a valid integer value"; }

void CheckStrToInt(std::string_view s) {
    const auto expected = ExpectedInt(s);
    try {
        const std::int32_t got = StrToInt(s);
        Check(expected.has_value() && *expected == got, "StrToInt accepted or misread", s);
    } catch (const Error& e) {
        Check(!expected.has_value(), "StrToInt refused a valid integer", s);
        Check(e.message() == ConversionMessage(s), "StrToInt message", e.message());
    }
}

bool Blank(char c) { return static_cast<unsigned char>(c) < 33; }

void CheckTrimmedText(const std::string& s, const char* field) {
    Check(utf8::IsValid(s), field, "is not UTF-8");
    Check(s.empty() || (!Blank(s.front()) && !Blank(s.back())), field, "keeps a blank at an end");
}

// Back from UTF-8 to UTF-16 must give the input again, with each surrogate
// that found no partner replaced by U+FFFD.
void CheckRoundTrip(std::span<const std::uint8_t> bytes, const std::string& narrow) {
    Check(utf8::IsValid(narrow), "Ucs2ToNarrow output is not UTF-8");
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) -> char16_t { return static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8); };
    std::u16string expected;
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t u = unit(i);
        const bool high = u >= 0xD800 && u <= 0xDBFF;
        if (high && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            expected += u;
            expected += unit(++i);
        } else {
            expected += (u >= 0xD800 && u <= 0xDFFF) ? char16_t{0xFFFD} : u;
        }
    }
    const auto back = utf8::ToUtf16(narrow);
    Check(back.has_value() && *back == expected, "Ucs2ToNarrow does not round-trip");
}

// Every kind's boxes, from its rows of the layout: a box is what its rows'
// rules make of their fields, and only a nation code raises. Written from the
// rules, one row at a time, so a kind added to the table is fuzzed as it is.
void CheckKind(CardText text, const KindLayout& kind) {
    const auto decoders = DisplayDecoders(kind.kind);
    for (std::size_t shown = 0; shown < DisplayCount; ++shown) {
        std::vector<FieldRow> rows;
        for (const FieldRow& row : kind.rows)
            if (row.shows == static_cast<Display>(shown)) rows.push_back(row);
        for (const FieldRow& row : rows)
            if (row.rule == Rule::Nation) CheckStrToInt(FieldText(text, row.field()));
        std::string box;
        try {
            box = decoders[shown](text);
        } catch (const Error& e) {
            const bool nation = rows.size() == 1 && rows[0].rule == Rule::Nation;
            Check(nation, "a box with no nation code raised", e.message());
            const std::string code = FieldText(text, rows[0].field());
            Check(!ExpectedInt(code) && e.message() == ConversionMessage(code), "nation error", e.message());
            return;  // the read command stops at the error
        }
        const char* name = rows.empty() ? "a box of no row" : rows[0].name.data();
        if (rows.size() == 1 && rows[0].rule == Rule::Nation) {
            const std::int32_t code = *ExpectedInt(FieldText(text, rows[0].field()));
            Check(box.empty() == (code < 1 || code > 56), "nation name for code", box);
            CheckTrimmedText(box, name);
            continue;
        }
        if (rows.size() == 1 && rows[0].rule == Rule::Birth) {
            // Cut by bytes, it may split a character: only its frame is fixed.
            Check(box.ends_with("日") && box.find("年") != std::string::npos && box.find("月") != std::string::npos,
                  "birth frame", box);
            continue;
        }
        std::string expected;
        for (const FieldRow& row : rows) {
            const std::string trimmed = Trim(FieldText(text, row.field()));
            CheckTrimmedText(trimmed, row.name.data());
            switch (row.rule) {
                case Rule::Trim:
                case Rule::ValidFrom: expected += trimmed; break;
                case Rule::ValidUntil: expected += "-" + trimmed; break;
                case Rule::AlsoNamed:
                    if (!trimmed.empty()) expected += " " + trimmed;
                    break;
                case Rule::Sex: {
                    const bool male = text[row.offset] == '1' && text[row.offset + 1] == 0;
                    expected += male ? "男" : "女";
                    break;
                }
                case Rule::Reserved: break;
                case Rule::Nation:
                case Rule::Birth: Fail("a nation or birth row shares its box", row.name); break;
            }
        }
        Check(utf8::IsValid(box) && box == expected, name, box);
    }
}

// The kind whose marker the block carries, both bytes of it; the unmarked
// kind for any other character.
CardKind KindMarked(const std::array<std::uint8_t, CardTextSize>& block) {
    const auto unit = static_cast<char16_t>(block[KindMarkerField.offset] | block[KindMarkerField.offset + 1] << 8);
    for (const KindLayout& kind : KindLayouts)
        if (kind.marker != 0 && kind.marker == unit) return kind.kind;
    for (const KindLayout& kind : KindLayouts)
        if (kind.marker == 0) return kind.kind;
    Fail("no kind is the unmarked one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    CheckRoundTrip(input, Ucs2ToNarrow(input));
    CheckStrToInt(std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 16)));

    // The read command's buffer is zeroed first, so a short block reads as
    // zero characters after its end.
    std::array<std::uint8_t, CardTextSize> block{};
    std::copy_n(data, std::min(size, block.size()), block.begin());
    const CardText text(block);

    Check(DetectCardKind(text) == KindMarked(block), "kind from the marker");
    // Every kind's decoders, whatever the marker: the read command picks one
    // by it, and none may crash or mislead on another kind's bytes.
    for (const KindLayout& kind : KindLayouts) CheckKind(text, kind);
    return 0;
}
