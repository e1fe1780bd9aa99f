// How an error's message reads where a person sees it: the window's error
// box and the standard error of both programs.
#pragma once

#include <string>
#include <string_view>

namespace cardreader {

// The message without its NULs, with a full stop added unless it is empty or
// already ends in punctuation that sorts at or below ".".
std::string ReportedText(std::string_view message);

}  // namespace cardreader
