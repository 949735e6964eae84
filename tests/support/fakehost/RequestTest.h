#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/HTTPRequest.h"
#include "tav/Allocation.h"
#include "tests/support/fakehost/FakeHost.h"

namespace fakehost {

using Calls = std::vector<std::string>;

// One request object over a freshly reset fake host, built before each test
// with the calls of its construction forgotten. An allocation failure hook a
// test left set is cleared before the request goes.
class RequestTest : public ::testing::Test {
 protected:
  static constexpr std::int32_t kTestRequestId = 7;

  void SetUp() override {
    host().Reset();
    request_ = std::make_unique<zr::certificateManagement::tHTTPRequest>(kTestRequestId);
    host().calls.clear();
  }
  void TearDown() override {
    zr::tav::testing::SetAllocationFailureHook(nullptr);
    request_.reset();
    host().Reset();
  }
  static Host& host() { return Host::Instance(); }

  std::unique_ptr<zr::certificateManagement::tHTTPRequest> request_;
};

}  // namespace fakehost
