// Builds 256-byte text blocks the way a card lays them out: UCS-2 LE fields
// padded with spaces.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "carddata/CardText.h"

namespace cardreader {

// The resident card's fields, by name from its layout, for the tests that
// fill them.
inline constexpr CardField NameField = FieldNamed(ResidentRows, "name");
inline constexpr CardField SexField = FieldNamed(ResidentRows, "sex");
inline constexpr CardField NationField = FieldNamed(ResidentRows, "nation");
inline constexpr CardField BirthField = FieldNamed(ResidentRows, "birth");
inline constexpr CardField AddressField = FieldNamed(ResidentRows, "address");
inline constexpr CardField IdNumberField = FieldNamed(ResidentRows, "id");
inline constexpr CardField AuthorityField = FieldNamed(ResidentRows, "authority");
inline constexpr CardField ValidFromField = FieldNamed(ResidentRows, "valid_from");
inline constexpr CardField ValidUntilField = FieldNamed(ResidentRows, "valid_until");

}  // namespace cardreader

namespace cardreader::test {

class CardBlock {
public:
    CardBlock() = default;

    static CardBlock Sample() {
        CardBlock block;
        block.Set(NameField, u"张三")
            .Set(SexField, u"1")
            .Set(NationField, u"01")
            .Set(BirthField, u"19900101")
            .Set(AddressField, u"北京市东城区 测试路1号")
            .Set(IdNumberField, u"11010119900101001X")
            .Set(AuthorityField, u"北京市公安局东城分局")
            .Set(ValidFromField, u"20100101")
            .Set(ValidUntilField, u"20200101");
        return block;
    }

    // A block of the kind from its layout: each row's text by the row's name
    // (spaces for a row not named), spaces after the last row, the kind's marker.
    static CardBlock Of(CardKind kind, const std::map<std::string_view, std::u16string>& texts) {
        CardBlock block;
        const KindLayout& layout = LayoutOf(kind);
        for (const FieldRow& row : layout.rows) {
            const auto text = texts.find(row.name);
            block.Set(row.field(), text == texts.end() ? u"" : text->second);
        }
        block.Put(TailOffset(layout), CardTextSize - TailOffset(layout), u"");
        if (layout.marker != 0) block.Mark(layout.marker);
        return block;
    }

    // Characters beyond the field are cut; the rest of the field is spaces.
    CardBlock& Set(CardField field, std::u16string_view text) { return Put(field.offset, field.bytes, text); }

    // The same at a literal place, for blocks that must not lean on the
    // layout constants they test.
    CardBlock& Put(std::size_t offset, std::size_t size, std::u16string_view text) {
        for (std::size_t i = 0; i < size / 2; ++i) {
            const char16_t c = i < text.size() ? text[i] : u' ';
            bytes[offset + 2 * i] = static_cast<std::uint8_t>(c & 0xFF);
            bytes[offset + 2 * i + 1] = static_cast<std::uint8_t>(c >> 8);
        }
        return *this;
    }

    // The kind's letter at the marker's place.
    CardBlock& Mark(char16_t marker) { return Put(KindMarkerField.offset, KindMarkerField.bytes, {&marker, 1}); }

    CardText text() const { return CardText(bytes.data(), CardTextSize); }

    std::array<std::uint8_t, CardTextSize> bytes{};
};

}  // namespace cardreader::test
