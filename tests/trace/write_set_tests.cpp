/*
 * Registers a WriteSet rollback test that GTEST_SKIP reports as skipped on each run.
 */
#include <gtest/gtest.h>
TEST(WriteSet, Rollback) { GTEST_SKIP(); }
