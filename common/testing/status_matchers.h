// Test helpers for Status, Result<T> and any type with ok() and message(): the failure message
// is printed when an assertion fails.
#pragma once

#include <gtest/gtest.h>

#define SPOTRA_EXPECT_OK_IMPL(expr, fail)                                         \
  do {                                                                            \
    const auto& spotra_st_ = (expr);                                              \
    if (!spotra_st_.ok()) fail() << #expr << " failed: " << spotra_st_.message(); \
  } while (0)

#define ASSERT_OK(expr) SPOTRA_EXPECT_OK_IMPL(expr, FAIL)
#define EXPECT_OK(expr) SPOTRA_EXPECT_OK_IMPL(expr, ADD_FAILURE)

// Asserts that `expr` failed with exactly the message `text`.
#define EXPECT_ERROR_TEXT(expr, text)                                    \
  do {                                                                   \
    const auto& spotra_st_ = (expr);                                     \
    EXPECT_FALSE(spotra_st_.ok()) << #expr << " unexpectedly succeeded"; \
    EXPECT_EQ(spotra_st_.message(), (text));                             \
  } while (0)
