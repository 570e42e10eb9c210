#pragma once

#include <gtest/gtest.h>

namespace quorvane::testing {

// Checks after the tests of a process that they left no child process and no configuration
// pipe behind. Register it once per test program that starts children:
//   static auto* const leftovers = ::testing::AddGlobalTestEnvironment(new NoLeftovers);
class NoLeftovers : public ::testing::Environment {
 public:
  void TearDown() override;
};

}  // namespace quorvane::testing
