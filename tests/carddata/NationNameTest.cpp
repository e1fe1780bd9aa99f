// The nation table: its ends, its gaps and its entries.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "carddata/CardText.h"

namespace cardreader {
namespace {

TEST(NationNameTest, KnownCodes) {
    const struct {
        std::int32_t code;
        std::string name;
    } rows[] = {
        {1, "汉"}, {2, "蒙古"}, {10, "朝鲜"}, {14, "白"}, {15, "土家"}, {28, "景颇"},
        {29, "柯尔克孜"}, {30, "土"}, {42, "怒"}, {43, "乌孜别克"}, {46, "德昂"}, {56, "基诺"},
    };
    for (const auto& row : rows) EXPECT_EQ(NationName(row.code), row.name) << "code " << row.code;
}

TEST(NationNameTest, CodesOutsideTheTableAreEmpty) {
    for (std::int32_t code : {0, 57, 97, 98, -1, -56, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max()}) {
        EXPECT_EQ(NationName(code), "") << "code " << code;
    }
}

TEST(NationNameTest, AllFiftySixAreDistinctUntrimmableAndNonEmpty) {
    std::set<std::string> names;
    for (std::int32_t code = 1; code <= 56; ++code) {
        const std::string name = NationName(code);
        EXPECT_FALSE(name.empty()) << "code " << code;
        EXPECT_EQ(Trim(name), name) << "code " << code;
        EXPECT_EQ(name.find("族"), std::string::npos) << "code " << code;
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 56u);
}

}  // namespace
}  // namespace cardreader
