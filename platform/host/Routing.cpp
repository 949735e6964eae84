/*
 * Decides who answers a request: a plug-in, the metrics page or the static files. Route matches
 * the path against the mounts, and RouteExchange records the outcome in the exchange, where
 * OnAccess reads it once the body is in. A refusal only sets error_status; nothing is answered
 * here.
 */
#include "platform/host/internal/Routing.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/host/TextCodec.h"
#include "platform/host/internal/MetricsEndpoint.h"
#include "platform/host/internal/RequestBody.h"

namespace zr::host {

const tPluginModule* tHttpServer::Route(const std::string& path, std::string& name) const {
  const tPluginModule* best = nullptr;
  std::size_t best_length = 0;
  for (const tPluginModule* plugin : plugins_) {
    const std::string& prefix = plugin->Mount().path_prefix;
    // The '/' after the prefix keeps "/a" from taking "/ab/x", and the longest match wins: with
    // "/a" and "/a/b" mounted, "/a/b/x" goes to "/a/b" under the name "x".
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
        path[prefix.size()] == '/' && prefix.size() > best_length) {
      best = plugin;
      best_length = prefix.size();
    }
  }
  if (best != nullptr) {
    // Decoded only after matching, so an escaped slash in the name cannot change which mount is
    // chosen.
    name = PercentDecode(std::string_view(path).substr(best_length + 1), false);
  }
  return best;
}

namespace internal {

void RouteExchange(MHD_Connection* connection, tExchange& exchange) {
  std::string name;
  const std::string path(PathOf(exchange.raw_uri));
  exchange.plugin = exchange.server.Route(path, name);
  using tKind = tHostMetrics::tTarget::tKind;
  // A plug-in whose mount covers the metrics path goes first.
  if (exchange.plugin == nullptr && path == kMetricsPath) {
    exchange.target.kind = tKind::kMetrics;
    if (exchange.method != MHD_HTTP_METHOD_GET && exchange.method != MHD_HTTP_METHOD_HEAD) {
      exchange.error_status = MHD_HTTP_METHOD_NOT_ALLOWED;
    }
    return;
  }
  if (exchange.plugin == nullptr) {
    const tStaticFiles* web_root = exchange.server.Options().web_root;
    if (web_root == nullptr) {
      exchange.error_status = MHD_HTTP_NOT_FOUND;
      return;
    }
    exchange.target.kind = tKind::kWebRoot;
    if (exchange.method != MHD_HTTP_METHOD_GET && exchange.method != MHD_HTTP_METHOD_HEAD) {
      exchange.error_status = MHD_HTTP_METHOD_NOT_ALLOWED;
    }
    return;
  }
  exchange.target.kind = tKind::kPlugin;
  exchange.target.plugin = exchange.server.PluginIndex(exchange.plugin);
  // Percent escapes can spell arbitrary bytes: a name of "%FF" is not UTF-8 and gets 400.
  std::optional<std::wstring> wide = DecodeUtf8Strict(name);
  // A zero unit would cut the wide text short of what the client asked for.
  if (!wide || wide->find(L'\0') != std::wstring::npos) {
    exchange.error_status = MHD_HTTP_BAD_REQUEST;
    return;
  }
  exchange.handler_name = std::move(*wide);
  // Comes last, so a request with a refused name gets no post processor.
  ChooseBodyParser(connection, exchange);
}

}  // namespace internal
}  // namespace zr::host
