#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/EntryPoints.h"
#include "tests/support/fakehost/FakeHost.h"
#include "tests/support/fakehost/PluginRun.h"
#include "tests/support/fakestore/FakeStore.h"

namespace zr::certificateManagement {

using Calls = std::vector<std::string>;

// Whole requests through certmgtRun against the fake host and store. Every
// repository the store handed out must have been deleted by the end.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host().Reset();
    store().Reset();
    certmgtInit();
  }
  void TearDown() override {
    certmgtFinalize();
    EXPECT_EQ(store().repositories_deleted, store().repositories_created);
    EXPECT_TRUE(host().AllCallsFor(fakehost::kRequestId));
    host().Reset();
    store().Reset();
  }
  static fakehost::Host& host() { return fakehost::Host::Instance(); }
  static fakestore::Store& store() { return fakestore::Store::Instance(); }

  // Serves a request and gives the whole response body, which must have been
  // flushed.
  static std::string Serve(const wchar_t* handler_name) {
    host().output.clear();
    host().flushed.clear();
    fakehost::Serve(handler_name);
    EXPECT_EQ(host().flushed, host().output);
    return host().output;
  }
};

}  // namespace zr::certificateManagement
