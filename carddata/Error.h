// The one exception type that reaches the operator's error box.
#pragma once

#include <stdexcept>
#include <string>

namespace cardreader {

// Keeps the whole message as a std::string: what() stops at the first NUL,
// and a conversion error can quote card characters that are zero.
class Error : public std::runtime_error {
public:
    explicit Error(std::string message)
        : std::runtime_error(message), message_(std::move(message)) {}

    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

}  // namespace cardreader
