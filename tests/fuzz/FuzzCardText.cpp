// Fuzzes the text block decoding: any 256 bytes a reader hands over must give
// eight texts or the nation field's conversion error, and nothing else; only
// the two markers change how a block reads.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "carddata/CardKind.h"
#include "carddata/CardText.h"
#include "carddata/Error.h"

using namespace cardreader;
using fuzz::Check;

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
    Check(fuzz::IsUtf8(s), field, "is not UTF-8");
    Check(s.empty() || (!Blank(s.front()) && !Blank(s.back())), field, "keeps a blank at an end");
}

// Back from UTF-8 to UTF-16 must give the input again, with each surrogate
// that found no partner replaced by U+FFFD.
void CheckRoundTrip(std::span<const std::uint8_t> bytes, const std::string& narrow) {
    Check(fuzz::IsUtf8(narrow), "Ucs2ToNarrow output is not UTF-8");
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
    std::u16string back;
    for (std::size_t i = 0; i < narrow.size();) {
        const auto lead = static_cast<unsigned char>(narrow[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(narrow[i + k]) & 0x3F);
        if (c >= 0x10000) {
            back += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            back += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            back += static_cast<char16_t>(c);
        }
        i += length;
    }
    Check(back == expected, "Ucs2ToNarrow does not round-trip");
}

std::string ResidentBox(Display box, CardText text) { return DisplayText(CardKind::Resident, box, text); }

// The resident card's eight boxes in the order the read command fills them,
// so that a nation error leaves the later ones undecoded.
struct ResidentBoxes {
    std::string name, sex, nation, birth, address, idNumber, authority, validity;
};
ResidentBoxes DecodeResident(CardText text) {
    return ResidentBoxes{
        .name = ResidentBox(Display::Name, text),
        .sex = ResidentBox(Display::Sex, text),
        .nation = ResidentBox(Display::Nation, text),
        .birth = ResidentBox(Display::Birth, text),
        .address = ResidentBox(Display::Address, text),
        .idNumber = ResidentBox(Display::IdNumber, text),
        .authority = ResidentBox(Display::Authority, text),
        .validity = ResidentBox(Display::Validity, text),
    };
}

// The boxes of a permit or a foreign card: never an error, and each box
// follows the rule the resident card's box of that kind of text follows.
void CheckMarkedKind(CardText text, CardKind kind) {
    std::array<std::string, 8> boxes;
    const auto decoders = DisplayDecoders(kind);
    try {
        for (std::size_t i = 0; i < boxes.size(); ++i) boxes[i] = decoders[i](text);
    } catch (const Error& e) {
        Check(false, "a marked card raised", e.message());
    }
    const auto& [name, sex, nation, birth, address, idNumber, authority, validity] = boxes;
    if (!IsDecoded(kind)) {
        Check(boxes == std::array<std::string, 8>{}, "a kind not decoded shows", name);
        return;
    }
    if (kind == CardKind::ResidencePermit) {
        Check(nation.empty(), "permit nation", nation);
        Check(name == ResidentBox(Display::Name, text) && sex == ResidentBox(Display::Sex, text) &&
                  birth == ResidentBox(Display::Birth, text) && address == ResidentBox(Display::Address, text) &&
                  idNumber == ResidentBox(Display::IdNumber, text) &&
                  authority == ResidentBox(Display::Authority, text) &&
                  validity == ResidentBox(Display::Validity, text),
              "permit box differs from the resident card's");
        return;
    }
    Check(address.empty(), "foreign card address", address);
    const std::string english = Trim(FieldText(text, {0, 120}));
    const std::string chinese = Trim(FieldText(text, {158, 30}));
    Check(name == (chinese.empty() ? english : english + " " + chinese), "foreign card name", name);
    CheckTrimmedText(nation, "nationality");
    CheckTrimmedText(idNumber, "card number");
    CheckTrimmedText(authority, "authority code");
    const bool male = text[120] == '1' && text[121] == 0;
    Check(sex == (male ? "男" : "女"), "foreign card sex", sex);
    Check(birth.ends_with("日"), "foreign card birth", birth);
    Check(fuzz::IsUtf8(validity) && validity.find('-') != std::string::npos, "foreign card validity", validity);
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

    const bool permitMarker = block[248] == 'J' && block[249] == 0;
    const bool foreignMarker = block[248] == 'I' && block[249] == 0;
    const bool foreign2023Marker = block[248] == 'Y' && block[249] == 0;
    const CardKind kind = DetectCardKind(text);
    Check(kind == (permitMarker          ? CardKind::ResidencePermit
                   : foreignMarker       ? CardKind::ForeignPermanent
                   : foreign2023Marker   ? CardKind::ForeignPermanent2023
                                         : CardKind::Resident),
          "kind from the marker");
    if (kind != CardKind::Resident) CheckMarkedKind(text, kind);

    const std::string nationText = FieldText(text, FieldNamed(ResidentRows, "nation"));
    CheckStrToInt(nationText);
    const bool nationValid = ExpectedInt(nationText).has_value();

    try {
        const ResidentBoxes f = DecodeResident(text);
        Check(nationValid, "nation decoded from", nationText);
        const std::int32_t code = *ExpectedInt(nationText);
        Check(f.nation.empty() == (code < 1 || code > 56), "nation name for code", nationText);
        CheckTrimmedText(f.name, "name");
        CheckTrimmedText(f.nation, "nation");
        CheckTrimmedText(f.address, "address");
        CheckTrimmedText(f.idNumber, "idNumber");
        CheckTrimmedText(f.authority, "authority");
        // The birth date is cut by bytes and may split a character, so only
        // its frame is fixed.
        Check(f.birth.ends_with("日") && f.birth.find("年") != std::string::npos &&
                  f.birth.find("月") != std::string::npos,
              "birth frame", f.birth);
        Check(fuzz::IsUtf8(f.validity) && f.validity.find('-') != std::string::npos, "validity", f.validity);
        const std::size_t sexAt = FieldNamed(ResidentRows, "sex").offset;
        const bool male = block[sexAt] == '1' && block[sexAt + 1] == 0;
        Check(f.sex == (male ? "男" : "女"), "sex", f.sex);
    } catch (const Error& e) {
        Check(!nationValid, "error for a valid nation code", e.message());
        Check(e.message() == ConversionMessage(nationText), "decoding error", e.message());
    }
    return 0;
}
