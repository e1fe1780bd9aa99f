// Card kinds: detection from the block's marker, and each kind's display
// texts and record fields made by walking its layout.
#include "carddata/CardKind.h"

#include <algorithm>
#include <utility>

namespace cardreader {
namespace {

// The decoders are plain function pointers, one per kind and display text,
// stamped out from the tables at compile time.
template <std::size_t Kind, std::size_t Shown>
std::string DecodeDisplay(CardText text) {
    return DisplayText(KindLayouts[Kind].kind, static_cast<Display>(Shown), text);
}

template <std::size_t Kind, std::size_t... Shown>
constexpr std::array<FieldDecoder, DisplayCount> DecodersOf(std::index_sequence<Shown...>) {
    return {&DecodeDisplay<Kind, Shown>...};
}

template <std::size_t... Kind>
constexpr auto DecodersOfAll(std::index_sequence<Kind...>) {
    return std::array{DecodersOf<Kind>(std::make_index_sequence<DisplayCount>{})...};
}

constexpr auto Decoders = DecodersOfAll(std::make_index_sequence<KindLayouts.size()>{});

}  // namespace

CardKind DetectCardKind(CardText text) {
    // Both bytes count: a 'J' or 'I' with a non-zero high byte is some other
    // character, and anything but the markers must read as it always has.
    const auto unit = static_cast<char16_t>(text[KindMarkerField.offset] | text[KindMarkerField.offset + 1] << 8);
    for (const KindLayout& kind : KindLayouts)
        if (kind.marker != 0 && unit == kind.marker) return kind.kind;
    return CardKind::Resident;
}

std::string_view CardKindName(CardKind kind) { return LayoutOf(kind).name; }

std::string DisplayText(CardKind kind, Display shown, CardText text) {
    std::string out;
    if (shown == Display::None) return out;
    for (const FieldRow& row : LayoutOf(kind).rows) {
        if (row.shows != shown) continue;
        switch (row.rule) {
            case Rule::Trim:
            case Rule::ValidFrom: out += TrimmedField(text, row.field()); break;
            case Rule::Sex: out += SexText(text, row.field()); break;
            case Rule::Nation: out += Trim(NationName(StrToInt(FieldText(text, row.field())))); break;
            case Rule::Birth: out += BirthText(text, row.field()); break;
            case Rule::ValidUntil: out.append("-").append(TrimmedField(text, row.field())); break;
            case Rule::AlsoNamed: {
                const std::string also = TrimmedField(text, row.field());
                if (!also.empty()) out.append(" ").append(also);
                break;
            }
            case Rule::Reserved: break;
        }
    }
    return out;
}

std::array<FieldDecoder, DisplayCount> DisplayDecoders(CardKind kind) {
    return Decoders[static_cast<std::size_t>(kind)];
}

const std::string* CardDetails::Find(std::string_view key) const {
    const auto field = std::find_if(fields.begin(), fields.end(), [key](const Field& f) { return f.key == key; });
    return field == fields.end() ? nullptr : &field->text;
}

CardDetails DecodeCardDetails(CardText text) {
    CardDetails details;
    details.kind = DetectCardKind(text);
    for (const FieldRow& row : LayoutOf(details.kind).rows)
        if (!row.key.empty()) details.fields.push_back({row.key, TrimmedField(text, row.field())});
    return details;
}

}  // namespace cardreader
