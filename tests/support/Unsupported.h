// A skip for what this machine cannot do at all, as opposed to a tool it
// lacks: no package would make it possible, so it passes with CI set too,
// where any other skip fails. It always says why.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace cardreader::test {

// The test property the shared main looks for.
inline constexpr const char* UnsupportedHereProperty = "unsupported_here";

}  // namespace cardreader::test

#define CARDREADER_SKIP_UNSUPPORTED_HERE(why)                                                    \
    do {                                                                                         \
        const std::string cardreader_why_(why);                                                  \
        ::testing::Test::RecordProperty(::cardreader::test::UnsupportedHereProperty, cardreader_why_); \
        GTEST_SKIP() << "cannot run on this machine: " << cardreader_why_;                       \
    } while (false)
