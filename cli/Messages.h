// English texts of the service's newer lines. The rest of cardread's texts
// are in reading/Messages.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cardreader::cli::messages {

inline std::string OpenFilesTooFew(std::size_t openFiles, std::size_t needed) {
    return "the open-file limit of " + std::to_string(openFiles) +
           " leaves too few connections to serve; --serve needs an open-file limit of at least " +
           std::to_string(needed) + " (ulimit -n " + std::to_string(needed) + ")";
}

inline constexpr std::string_view NoPageAllowed =
    "no page is allowed (--allow-origin): every request from a web page will be refused";

inline std::string ReaderThreadFailed(std::string_view what) {
    return "a read failed inside cardread and was answered 503: " + std::string(what);
}

inline constexpr std::string_view ReadFailedInside = "the read failed inside cardread";

inline std::string WatchFailed(std::string_view what) {
    return "the watch loop failed and goes on: " + std::string(what);
}

inline std::string WatchNotStarted(std::string_view what) {
    return "the event stream was closed, the watch loop could not start: " + std::string(what);
}

inline std::string CannotAdopt(std::string_view why) {
    return "cannot serve on the socket handed over: " + std::string(why);
}

}  // namespace cardreader::cli::messages
