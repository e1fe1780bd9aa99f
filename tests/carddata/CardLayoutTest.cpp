// The layout tables themselves: each kind's rows cover its block once, and
// every field the record has comes from a row of some kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "carddata/CardLayout.h"

namespace cardreader {
namespace {

using Span = std::pair<std::size_t, std::size_t>;  // [from, to)

TEST(CardLayoutTest, RowsTileTheBlockAndEveryRecordFieldHasARow) {
    // The bytes no row covers: only the tail after a kind's last field, less
    // the marker. A gap elsewhere would be a field left out; the permit's
    // nation place is a reserved row of its own, not a gap.
    const struct {
        CardKind kind;
        std::vector<Span> gaps;
    } kinds[] = {
        {CardKind::Resident, {{220, 248}, {250, 256}}},
        {CardKind::ResidencePermit, {{242, 248}, {250, 256}}},
        {CardKind::ForeignPermanent, {{250, 256}}},
        // Recognised by its marker alone; none of its bytes is read.
        {CardKind::ForeignPermanent2023, {{0, 248}, {250, 256}}},
    };
    ASSERT_EQ(std::size(kinds), KindLayouts.size());

    std::set<std::string_view> keysWithRows;
    std::set<Display> shownByRows;
    for (const auto& expected : kinds) {
        const KindLayout& kind = LayoutOf(expected.kind);
        SCOPED_TRACE(kind.name);
        EXPECT_EQ(kind.kind, expected.kind);

        std::vector<FieldRow> rows(kind.rows.begin(), kind.rows.end());
        rows.push_back({"marker", KindMarkerField.offset, KindMarkerField.bytes, Display::None, Rule::Reserved, ""});
        std::sort(rows.begin(), rows.end(), [](const FieldRow& a, const FieldRow& b) { return a.offset < b.offset; });
        std::vector<Span> gaps;
        std::set<std::string_view> names;
        std::set<std::string_view> keys;
        std::size_t at = 0;
        for (const FieldRow& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_TRUE(row.bytes > 0 && row.offset % 2 == 0 && row.bytes % 2 == 0) << "not whole characters";
            EXPECT_GE(row.offset, at) << "overlaps the field before it";
            if (row.offset > at) gaps.emplace_back(at, row.offset);
            at = std::max(at, row.offset + row.bytes);
            EXPECT_TRUE(names.insert(row.name).second) << "name given twice";
            if (!row.key.empty()) {
                EXPECT_TRUE(keys.insert(row.key).second) << "record key given twice";
            }
            if (row.shows != Display::None) shownByRows.insert(row.shows);
            const bool inRecord =
                row.key.empty() || std::find(FieldKeys.begin(), FieldKeys.end(), row.key) != FieldKeys.end();
            EXPECT_TRUE(inRecord) << "the record has no key " << row.key;
        }
        keysWithRows.insert(keys.begin(), keys.end());
        EXPECT_LE(at, 256u);
        if (at < 256) gaps.emplace_back(at, 256);
        EXPECT_EQ(gaps, expected.gaps);
    }

    for (const std::string_view key : FieldKeys) EXPECT_TRUE(keysWithRows.count(key)) << key << " has no row";
    for (std::size_t i = 0; i < DisplayKeys.size(); ++i)
        EXPECT_TRUE(shownByRows.count(static_cast<Display>(i))) << DisplayKeys[i] << " has no row";
}

}  // namespace
}  // namespace cardreader
