/*
 * Turns a call that ought to throw into a gtest result, so that a failing EXPECT_TRUE shows the
 * category and message that really came.
 */
#ifndef test_common_ExpectCetException_h
#define test_common_ExpectCetException_h

#include "cetlib_except/exception.h"

#include <gtest/gtest.h>

#include <string>

// Runs f and checks that it throws cet::exception with exactly this category and message.
template<class F>
::testing::AssertionResult throws_cet(F&& f, std::string const& category,
                                      std::string const& message)
{
  // An exception of another type is not caught here and passes on to the caller.
  try {
    f();
  } catch (cet::exception const& e) {
    if (e.category() == category && e.explain_self() == message)
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "threw category \"" << e.category() << "\" message \"" << e.explain_self()
           << "\", expected \"" << category << "\" \"" << message << "\"";
  }
  return ::testing::AssertionFailure() << "did not throw";
}

#endif
