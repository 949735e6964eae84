#include "platform/host/internal/PluginCall.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include "platform/host/Diagnostics.h"
#include "platform/host/TextCodec.h"

#include "platform/host/internal/CgiVariables.h"
#include "platform/host/internal/RequestBody.h"
#include "platform/host/internal/RequestUser.h"
#include "platform/host/internal/ResponseQueue.h"

namespace zr::host::internal {
namespace {

// A plug-in writes its answer in hundreds of small pieces; a thread's answers
// tend to be alike in size, so starting from the last one's size spares the
// regrowth. Past the cap, growth is rare enough per byte not to matter, and
// a single huge answer does not pin that much memory on every later request.
constexpr std::size_t kAnswerReserveCap = std::size_t{1} << 20;
thread_local std::size_t previous_answer_size = 0;

void ReserveAnswer(tAnswerBody& body) noexcept {
  try {
    body.Reserve(std::min(previous_answer_size, kAnswerReserveCap));
  } catch (const std::bad_alloc&) {
    // The writes will ask again for what they need.
  }
}

bool HasHeader(const tFieldList& headers, std::string_view name) noexcept {
  for (const auto& field : headers) {
    if (EqualsIgnoringAsciiCase(field.first, name)) {
      return true;
    }
  }
  return false;
}

// A listing names what the store holds: no cache on the way may keep it,
// and no browser may read an answer as another type than the plug-in gave.
// What the plug-in set itself stands.
void AddGuardHeaders(MHD_Response* answer, const tFieldList& headers) {
  static constexpr std::pair<const char*, const char*> kGuards[] = {
      {MHD_HTTP_HEADER_X_CONTENT_TYPE_OPTIONS, "nosniff"},
      {MHD_HTTP_HEADER_CACHE_CONTROL, "no-store"},
  };
  for (const auto& [name, value] : kGuards) {
    if (!HasHeader(headers, name)) {
      MHD_add_response_header(answer, name, value);
    }
  }
}

void ReportPluginRaised(const tExchange& exchange, const char* what) noexcept {
  try {
    std::string text = "the plug-in raised while serving " + exchange.method;
    if (what != nullptr) {
      text.append(": ").append(what);
    }
    ReportDiagnostic(text);
  } catch (...) {
    ReportDiagnostic("the plug-in raised");
  }
}

}  // namespace

MHD_Result RunPlugin(MHD_Connection* connection, tExchange& exchange, const char* version) {
  tHostRequest& request = exchange.request;
  try {
    const unsigned refusal = FinishBody(exchange);
    if (refusal != 0) {
      return QueueHostError(connection, exchange, refusal);
    }
    request.SetHandlerName(exchange.handler_name);
    FillVariables(connection, exchange, version);
  } catch (...) {
    return QueueHostError(connection, exchange, MHD_HTTP_INTERNAL_SERVER_ERROR);
  }

  // Whatever the plug-in wrote before raising is still its answer; the
  // real plug-in's reply is complete by then.
  ReserveAnswer(request.response.body);
  try {
    tActiveRequest active(request);
    tRequestUserScope acting(exchange.user);
    exchange.plugin->Run(&request, active.Id());
  } catch (const std::exception& e) {
    ReportPluginRaised(exchange, e.what());
  } catch (...) {
    ReportPluginRaised(exchange, nullptr);
  }

  tHostRequest::tResponse& response = request.response;
  previous_answer_size = response.body.Size();
  const bool explicit_answer = response.code != 0 || !response.location.empty();
  if (response.body.empty() && !explicit_answer) {
    static const char kNoResponse[] = "500 Internal Server Error: the plug-in wrote no response\n";
    MHD_Response* answer = MHD_create_response_from_buffer(
        sizeof kNoResponse - 1, const_cast<char*>(kNoResponse), MHD_RESPMEM_PERSISTENT);
    if (answer == nullptr) {
      return MHD_NO;
    }
    return Queue(connection, exchange, MHD_HTTP_INTERNAL_SERVER_ERROR, answer,
                 sizeof kNoResponse - 1, "text/plain; charset=utf-8", nullptr, nullptr);
  }
  unsigned status = MHD_HTTP_OK;
  if (response.code != 0) {
    status = static_cast<unsigned>(response.code);
  } else if (!response.location.empty()) {
    status = MHD_HTTP_FOUND;
  }
  const char* mime = response.mime_type.empty() ? "application/octet-stream"
                                                 : response.mime_type.c_str();
  const std::size_t bytes = response.body.Size();
  MHD_Response* answer = ResponseTakingBody(response.body);
  if (answer == nullptr) {
    return MHD_NO;
  }
  AddGuardHeaders(answer, response.headers);
  return Queue(connection, exchange, status, answer, bytes, mime, &response.headers,
               &response.location);
}

}  // namespace zr::host::internal
