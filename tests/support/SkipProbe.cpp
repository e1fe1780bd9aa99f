// Tests that always skip, run by the suite to prove that the shared main
// turns a skip into a failure when CI is set, unless the machine cannot do
// what the test needs at all.
#include <gtest/gtest.h>

#include "support/Unsupported.h"

TEST(SkipProbe, SkipsAsAMissingToolWould) { GTEST_SKIP() << "the tool this test needs is missing"; }

TEST(SkipProbe, SkipsAsAMachineThatCannotWould) {
    CARDREADER_SKIP_UNSUPPORTED_HERE("this machine cannot do what the test needs");
}
