// The layout tables themselves: each kind's rows cover its block once, and
// every field the record has comes from a row of some kind.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "carddata/CardLayout.h"

namespace cardreader {
namespace {

using Span = std::pair<std::size_t, std::size_t>;  // [from, to)

TEST(CardLayoutTest, RowsTileTheBlockAndEveryRecordFieldHasARow) {
    // The bytes no row covers: only the tail after a kind's last field, less
    // the marker (for a kind without rows, all but the marker). A gap elsewhere
    // would be a field left out; the permit's nation place is a reserved row
    // of its own, not a gap.
    std::set<Display> shownByRows;
    std::set<char16_t> markers;
    for (const KindLayout& kind : KindLayouts) {
        SCOPED_TRACE(kind.name);
        EXPECT_TRUE(markers.insert(kind.marker).second) << "a marker two kinds share";
        const std::size_t tail = TailOffset(kind);
        const std::size_t markerEnd = KindMarkerField.offset + KindMarkerField.bytes;
        ASSERT_LE(tail, KindMarkerField.offset) << "a field under the marker";
        std::vector<Span> expectedGaps;
        if (tail < KindMarkerField.offset) expectedGaps.emplace_back(tail, KindMarkerField.offset);
        if (markerEnd < CardTextSize) expectedGaps.emplace_back(markerEnd, CardTextSize);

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
        }
        EXPECT_LE(at, 256u);
        if (at < 256) gaps.emplace_back(at, 256);
        EXPECT_EQ(gaps, expectedGaps);
    }
    EXPECT_TRUE(markers.count(0)) << "no kind is the one an unmarked block is";

    for (std::size_t i = 0; i < DisplayCount; ++i)
        EXPECT_TRUE(shownByRows.count(static_cast<Display>(i))) << "display " << i << " has no row";
}

// The one place the design's offsets are typed by hand: every other test
// and fuzzer lays its blocks out from the tables, so this holds the tables
// to the design. A kind added later is held by its sample card instead.
TEST(CardLayoutTest, TheDocumentedKindsKeepTheDesignsOffsets) {
    using Place = std::tuple<std::string_view, std::size_t, std::size_t>;
    const std::pair<CardKind, std::vector<Place>> kinds[] = {
        {CardKind::Resident,
         {{"name", 0, 30}, {"sex", 30, 2}, {"nation", 32, 4}, {"birth", 36, 16}, {"address", 52, 70},
          {"id", 122, 36}, {"authority", 158, 30}, {"valid_from", 188, 16}, {"valid_until", 204, 16}}},
        {CardKind::ResidencePermit,
         {{"name", 0, 30}, {"sex", 30, 2}, {"nation", 32, 4}, {"birth", 36, 16}, {"address", 52, 70},
          {"id", 122, 36}, {"authority", 158, 30}, {"valid_from", 188, 16}, {"valid_until", 204, 16},
          {"pass_number", 220, 18}, {"issue_count", 238, 4}}},
        {CardKind::ForeignPermanent,
         {{"english_name", 0, 120}, {"sex", 120, 2}, {"card_number", 122, 30}, {"nationality", 152, 6},
          {"chinese_name", 158, 30}, {"valid_from", 188, 16}, {"valid_until", 204, 16}, {"birth", 220, 16},
          {"card_version", 236, 4}, {"authority_code", 240, 8}}},
        {CardKind::ForeignPermanent2023, {}},
    };
    for (const auto& [kind, places] : kinds) {
        SCOPED_TRACE(LayoutOf(kind).name);
        std::vector<Place> rows;
        for (const FieldRow& row : LayoutOf(kind).rows) rows.emplace_back(row.name, row.offset, row.bytes);
        EXPECT_EQ(rows, places);
    }
    EXPECT_EQ(KindMarkerField.offset, 248u);
    EXPECT_EQ(KindMarkerField.bytes, 2u);
    EXPECT_EQ(LayoutOf(CardKind::Resident).marker, 0);
    EXPECT_EQ(LayoutOf(CardKind::ResidencePermit).marker, u'J');
    EXPECT_EQ(LayoutOf(CardKind::ForeignPermanent).marker, u'I');
    EXPECT_EQ(LayoutOf(CardKind::ForeignPermanent2023).marker, u'Y');
}

}  // namespace
}  // namespace cardreader
