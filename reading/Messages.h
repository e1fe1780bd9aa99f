// Every text the read command and the photo stage can show, in one place.
#pragma once

#include <string>
#include <string_view>

namespace cardreader::messages {

inline constexpr std::string_view Separator = "=============================";
inline constexpr std::string_view NoCard = "找卡失败！";
inline constexpr std::string_view Timeout = "通讯超时,请检查设备！";
inline constexpr std::string_view ReaderUnusable = "读卡失败，请请检查读卡器是否插好！";
inline constexpr std::string_view ReadFailed = "读卡失败，请再次放卡重试";

inline std::string CannotOpenFile(std::string_view path) { return "Cannot open file " + std::string(path); }
inline std::string CannotCreateFile(std::string_view path) { return "Cannot create file " + std::string(path); }
inline constexpr std::string_view BitmapNotValid = "Bitmap image is not valid";
inline constexpr std::string_view StreamReadError = "Stream read error";
inline constexpr std::string_view StreamWriteError = "Stream write error";
inline std::string JpegError(int code) { return "JPEG error #" + std::to_string(code); }

}  // namespace cardreader::messages
