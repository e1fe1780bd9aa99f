// The exception types that reach the operator's error box.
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

// A card field that cannot be turned into its text; callers that report
// outcomes by kind (cardread's exit status) tell it from a file error.
class ConversionError : public Error {
public:
    using Error::Error;
};

}  // namespace cardreader
