/*
 * Drives certmgtRun over the tests' one shared fake host, whose output holds the answer from Run
 * to AnswerSize; a second instance would reset that same host.
 */
#include "bench/plugin/BenchHost.h"

#include "service/EntryPoints.h"
#include "tests/support/fakehost/FakeHost.h"
#include "tests/support/fakehost/PluginRun.h"

namespace plugin_bench {

struct tBenchHost::tState {
  explicit tState(const wchar_t* handler_name) : context(handler_name) {}
  fakehost::Context context;
};

tBenchHost::tBenchHost(const wchar_t* handler_name) {
  fakehost::Host::Instance().Reset();
  fakehost::Host::Instance().record_calls = false;
  state_ = new tState(handler_name);
}

tBenchHost::~tBenchHost() {
  delete state_;
  fakehost::Host::Instance().Reset();
}

void tBenchHost::Run() {
  // The host appends, so without this AnswerSize would give the sum of several runs.
  fakehost::Host::Instance().output.clear();
  certmgtRun(&state_->context, fakehost::kRequestId);
}

std::size_t tBenchHost::AnswerSize() const { return fakehost::Host::Instance().output.size(); }

}  // namespace plugin_bench
