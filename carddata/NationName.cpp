// The nation names by card code, without the trailing 族.
#include <array>

#include "carddata/CardText.h"

namespace cardreader {
namespace {

// Index 0 is empty so that the code is the index.
constexpr std::array<std::string_view, 57> Names{
    "",
    "汉", "蒙古", "回", "藏", "维吾尔", "苗", "彝", "壮", "布依", "朝鲜",
    "满", "侗", "瑶", "白", "土家", "哈尼", "哈萨克", "傣", "黎", "傈僳",
    "佤", "畲", "高山", "拉祜", "水", "东乡", "纳西", "景颇", "柯尔克孜", "土",
    "达斡尔", "仫佬", "羌", "布朗", "撒拉", "毛南", "仡佬", "锡伯", "阿昌", "普米",
    "塔吉克", "怒", "乌孜别克", "俄罗斯", "鄂温克", "德昂", "保安", "裕固", "京", "塔塔尔",
    "独龙", "鄂伦春", "赫哲", "门巴", "珞巴", "基诺",
};

}  // namespace

std::string NationName(std::int32_t code) {
    // Unsigned, so that negative codes fall above the table too.
    const auto index = static_cast<std::uint32_t>(code);
    if (index >= Names.size()) return {};
    return std::string(Names[index]);
}

}  // namespace cardreader
