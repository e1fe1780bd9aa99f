// Every line the read command writes into the window's log, in one place: the
// separator and the Chinese line of each reader outcome, byte for byte.
#pragma once

#include <string_view>

namespace cardreader::loglines {

inline constexpr std::string_view Separator = "=============================";
inline constexpr std::string_view NoCard = "找卡失败！";
inline constexpr std::string_view Timeout = "通讯超时,请检查设备！";
inline constexpr std::string_view ReaderUnusable = "读卡失败，请请检查读卡器是否插好！";
inline constexpr std::string_view ReadFailed = "读卡失败，请再次放卡重试";
// A card of a kind whose layout is not known: nothing of it is shown.
inline constexpr std::string_view KindNotRead = "不支持读取此类证件！";
// At start-up, once, when the bound reader library is our stand-in: its
// cards are samples, and whoever reads them must know.
inline constexpr std::string_view SimulatedReader = "模拟读卡器";

}  // namespace cardreader::loglines
