// PostgreSQL cases skip when no server is named (NQ_TEST_PG_DSN), except in
// the project's test command, which starts a server and sets
// NQ_TEST_PG_REQUIRED=1: there a missing server fails the case, so a broken
// set-up can never pass as a run of skipped tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool NqPgRequired() {
  const char* v = std::getenv("NQ_TEST_PG_REQUIRED");
  return v && std::strcmp(v, "1") == 0;
}

#define NQ_SKIP_WITHOUT_PG()                                                          \
  do {                                                                                \
    if (NqPgRequired()) GTEST_FAIL() << "NQ_TEST_PG_DSN is not set but required";     \
    GTEST_SKIP() << "NQ_TEST_PG_DSN is not set";                                      \
  } while (0)
