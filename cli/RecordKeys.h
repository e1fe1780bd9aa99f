// The keys of cardread's record in their published order: a contract with
// every integrator, so the list is kept here, beside the record, and not
// derived from the card's layout, whose rows only say which kind fills which.
#pragma once

#include <array>
#include <string_view>

#include "carddata/CardLayout.h"

namespace cardreader::cli {

// The display texts' keys, in the order of the boxes (carddata's Display).
inline constexpr std::array<std::string_view, DisplayCount> DisplayKeys{
    "name", "sex", "nation", "birth", "address", "id_number", "authority", "validity",
};

// The fields' own texts, each the key of a layout row (FieldRow::key) of the
// kinds that have it; a kind without such a row gives null there.
inline constexpr std::array<std::string_view, 10> FieldKeys{
    "birth_date",   "valid_from",   "valid_until", "pass_number",  "issue_count",
    "english_name", "chinese_name", "nationality", "card_version", "authority_code",
};

}  // namespace cardreader::cli
