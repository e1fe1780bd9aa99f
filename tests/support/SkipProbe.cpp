// A test that always skips, run by the suite to prove that the shared main
// turns a skip into a failure when CI is set.
#include <gtest/gtest.h>

TEST(SkipProbe, SkipsAsAMissingToolWould) { GTEST_SKIP() << "the tool this test needs is missing"; }
