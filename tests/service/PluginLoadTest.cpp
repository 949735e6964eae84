#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/fakehost/FakeHost.h"

namespace {

const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Loads the built libcertmgt.so the way a host does: by path, resolving the
// entry points by their plain names. Its host symbols bind to this
// executable's fake host.
class PluginLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakehost::Host::Instance().Reset();
    handle_ = dlopen(CERTMGT_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (handle_ != nullptr) {
      dlclose(handle_);
    }
    fakehost::Host::Instance().Reset();
  }

  template <class Function>
  Function* Resolve(const char* name) {
    return reinterpret_cast<Function*>(dlsym(handle_, name));
  }

  void* handle_ = nullptr;
};

TEST_F(PluginLoadTest, ServesRequestsThroughTheFiveEntryPoints) {
  using Lifecycle = void();
  using Run = void(RequestContext*, std::int32_t);
  Lifecycle* init = Resolve<Lifecycle>("certmgtInit");
  Run* run = Resolve<Run>("certmgtRun");
  Lifecycle* pause = Resolve<Lifecycle>("certmgtPause");
  Lifecycle* resume = Resolve<Lifecycle>("certmgtResume");
  Lifecycle* finalize = Resolve<Lifecycle>("certmgtFinalize");
  ASSERT_TRUE(init && run && pause && resume && finalize);

  fakehost::Host& host = fakehost::Host::Instance();
  init();
  pause();
  resume();

  host.body = fakehost::MakeItem("<probe/>");
  fakehost::Context unknown(L"noSuchHandler");
  run(&unknown, 5);
  EXPECT_EQ(host.output, kDeclaration + "<probe status=\"-201380\"/>\n");
  EXPECT_EQ(host.mime_type, "text/xml");

  // Rejected before the store is asked, so the loaded store stays untouched.
  host.output.clear();
  host.body = fakehost::MakeItem("<remove certID=\"{not-a-guid}\"/>");
  fakehost::Context removal(L"certificatePostRemove");
  run(&removal, 6);
  EXPECT_EQ(host.output, kDeclaration + "<remove status=\"-1967361998\"/>\n");

  finalize();
  host.output.clear();
  run(&unknown, 7);
  EXPECT_EQ(host.output, "");
}

}  // namespace
