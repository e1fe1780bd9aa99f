// The full-stop rule of error reports.
#include "reading/ErrorText.h"

namespace cardreader {

std::string ReportedText(std::string_view message) {
    // A conversion error quotes the card's characters, zeros included; the
    // report shows the whole message rather than stopping at the first zero.
    std::string text;
    text.reserve(message.size() + 1);
    for (char c : message)
        if (c != '\0') text += c;
    // Every byte of a multi-byte UTF-8 character is above 0x7F, so the last
    // byte sorts against "." exactly as the character's first byte does.
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
    return text;
}

}  // namespace cardreader
