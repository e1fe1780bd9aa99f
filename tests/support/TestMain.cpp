// The main of every test program: GoogleTest's own, except that with CI set
// a skipped test fails, so a tool missing on the checking machine can never
// pass for a green run. A skip for what the machine cannot do at all
// (Unsupported.h) stays a skip.
#include <cstdlib>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Unsupported.h"

namespace {

bool UnsupportedHere(const testing::TestResult& result) {
    for (int i = 0; i < result.test_property_count(); ++i)
        if (std::string_view(result.GetTestProperty(i).key()) == cardreader::test::UnsupportedHereProperty) return true;
    return false;
}

bool OnCi() {
    const char* ci = std::getenv("CI");
    if (ci == nullptr) return false;
    const std::string_view value = ci;
    return !value.empty() && value != "0" && value != "false";
}

class SkipFailsOnCi : public testing::EmptyTestEventListener {
    // End events reach the listeners last added first, so the failure is
    // recorded before the printer reports the test, and the test is then
    // reported as failed, not as skipped.
    void OnTestEnd(const testing::TestInfo& test) override {
        if (test.result()->Skipped() && !UnsupportedHere(*test.result()))
            ADD_FAILURE() << "skipped, and CI is set: install what it needs";
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    if (OnCi()) testing::UnitTest::GetInstance()->listeners().Append(new SkipFailsOnCi);
    return RUN_ALL_TESTS();
}
