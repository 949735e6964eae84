#include "bench/plugin/BenchHost.h"

#include <memory>

#include "platform/host/HostRequest.h"
#include "service/EntryPoints.h"

namespace plugin_bench {

// A fresh request object per request, its answer reserved at the size of
// the last one, the request registered while the plug-in runs: what the
// host does around every plug-in call, less HTTP.
struct tBenchHost::tState {
  const wchar_t* handler_name;
  std::unique_ptr<zr::host::tHostRequest> request;
  std::size_t last_size = 0;
};

tBenchHost::tBenchHost(const wchar_t* handler_name) : state_(new tState{handler_name, {}, 0}) {}

tBenchHost::~tBenchHost() { delete state_; }

void tBenchHost::Run() {
  state_->request = std::make_unique<zr::host::tHostRequest>();
  zr::host::tHostRequest& request = *state_->request;
  request.SetHandlerName(state_->handler_name);
  request.variables = {{"REQUEST_METHOD", "GET"}};
  request.response.body.Reserve(state_->last_size);
  {
    zr::host::tActiveRequest active(request);
    certmgtRun(&request, active.Id());
  }
  state_->last_size = request.response.body.Size();
}

std::size_t tBenchHost::AnswerSize() const { return state_->last_size; }

}  // namespace plugin_bench
