// The nation table: every entry, its ends and its gaps.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <set>
#include <string>

#include "carddata/CardText.h"

namespace cardreader {
namespace {

// Each row pairs a code with the exact name NationName must return for it; the rows cover 1 to 56
// with no gap.
TEST(NationNameTest, EveryCodeGivesItsName) {
    const struct {
        std::int32_t code;
        std::string name;
    } rows[] = {
        {1, "汉"}, {2, "蒙古"}, {3, "回"}, {4, "藏"}, {5, "维吾尔"}, {6, "苗"}, {7, "彝"},
        {8, "壮"}, {9, "布依"}, {10, "朝鲜"}, {11, "满"}, {12, "侗"}, {13, "瑶"}, {14, "白"},
        {15, "土家"}, {16, "哈尼"}, {17, "哈萨克"}, {18, "傣"}, {19, "黎"}, {20, "傈僳"}, {21, "佤"},
        {22, "畲"}, {23, "高山"}, {24, "拉祜"}, {25, "水"}, {26, "东乡"}, {27, "纳西"}, {28, "景颇"},
        {29, "柯尔克孜"}, {30, "土"}, {31, "达斡尔"}, {32, "仫佬"}, {33, "羌"}, {34, "布朗"}, {35, "撒拉"},
        {36, "毛南"}, {37, "仡佬"}, {38, "锡伯"}, {39, "阿昌"}, {40, "普米"}, {41, "塔吉克"}, {42, "怒"},
        {43, "乌孜别克"}, {44, "俄罗斯"}, {45, "鄂温克"}, {46, "德昂"}, {47, "保安"}, {48, "裕固"}, {49, "京"},
        {50, "塔塔尔"}, {51, "独龙"}, {52, "鄂伦春"}, {53, "赫哲"}, {54, "门巴"}, {55, "珞巴"}, {56, "基诺"},
    };
    // The loop only checks the rows it is given, so this count makes a row dropped from the table
    // fail here rather than pass unnoticed.
    ASSERT_EQ(std::size(rows), 56u);
    // EXPECT rather than ASSERT lets the loop go on, so every wrong entry is reported, each tagged
    // with its code.
    for (const auto& row : rows) EXPECT_EQ(NationName(row.code), row.name) << "code " << row.code;
}

// Each code here lies outside 1..56: 0 and 57 just beyond either end, negatives and the int32
// extremes far off. Each must give the empty string, not a neighbouring entry.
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
        // Trim returning the name unchanged means it has no surrounding whitespace; none may
        // contain 族 either.
        EXPECT_FALSE(name.empty()) << "code " << code;
        EXPECT_EQ(Trim(name), name) << "code " << code;
        EXPECT_EQ(name.find("族"), std::string::npos) << "code " << code;
        names.insert(name);
    }
    // The set drops duplicates, so a size of 56 means no two codes share a name.
    EXPECT_EQ(names.size(), 56u);
}

}  // namespace
}  // namespace cardreader
