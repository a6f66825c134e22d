// For engine tests only: ASSERT_OK_AND_ASSIGN(lhs, expr) evaluates an EngineResult, fails the test
// with its message when it failed, and otherwise moves the value into `lhs` (a declaration).
#pragma once

#include <utility>

#include "common/testing/status_matchers.h"

#define SPOTRA_CONCAT_INNER_(a, b) a##b
#define SPOTRA_CONCAT_(a, b) SPOTRA_CONCAT_INNER_(a, b)
#define ASSERT_OK_AND_ASSIGN(lhs, expr) ASSERT_OK_AND_ASSIGN_IMPL_(SPOTRA_CONCAT_(spotra_result_, __LINE__), lhs, expr)
#define ASSERT_OK_AND_ASSIGN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                               \
  ASSERT_OK(tmp);                                  \
  lhs = std::move(tmp).value()
