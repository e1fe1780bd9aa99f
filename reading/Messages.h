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
// cardread's, with the system's reason: the window says none of these.
inline std::string CannotCreateFile(std::string_view path, std::string_view why) {
    return CannotCreateFile(path) + " (" + std::string(why) + ")";
}
inline std::string CannotRenameFile(std::string_view from, std::string_view to, std::string_view why) {
    return "Cannot rename file " + std::string(from) + " to " + std::string(to) + " (" + std::string(why) + ")";
}
inline constexpr std::string_view BitmapNotValid = "Bitmap image is not valid";
inline constexpr std::string_view StreamReadError = "Stream read error";
inline constexpr std::string_view StreamWriteError = "Stream write error";
inline std::string JpegError(int code) { return "JPEG error #" + std::to_string(code); }

// Start-up and standard error only; the operator's box shows the first too.
inline std::string CannotFindProgram(std::string_view link, std::string_view why) {
    return "Cannot tell where the program lies: " + std::string(link) + " (" + std::string(why) + ")";
}
inline std::string BufferOverrun(std::string_view library, std::string_view buffer, std::string_view function) {
    return std::string(library) + " wrote past the end of the " + std::string(buffer) + " buffer in " +
           std::string(function) + "; the bytes beyond it are ignored";
}

}  // namespace cardreader::messages
