/*
 * Turns one HTTP request into the CGI-style name and value pairs of exchange.request.variables.
 * FillVariables appends the connection and request entries, then has libmicrohttpd call
 * CollectHeader for the header fields, which extends the same list. NumericAddress supplies the
 * client address both here and to the admission check. exchange.plugin must be set before
 * FillVariables runs, since SCRIPT_NAME comes from its mount.
 */
#include "platform/host/internal/CgiVariables.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>

#include "platform/host/TextCodec.h"

namespace zr::host::internal {
namespace {

MHD_Result CollectHeader(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto& variables = *static_cast<tFieldList*>(cls);
  if (key == nullptr) {
    return MHD_YES;
  }
  // FillVariables adds these two itself, as CONTENT_TYPE and CONTENT_LENGTH without the HTTP_
  // prefix.
  if (EqualsIgnoringAsciiCase(key, "Content-Type") ||
      EqualsIgnoringAsciiCase(key, "Content-Length")) {
    return MHD_YES;
  }
  // "Accept-Language" becomes "HTTP_ACCEPT_LANGUAGE". Only ASCII a to z is raised, so the result
  // does not depend on the locale.
  std::string name = "HTTP_";
  for (const char* c = key; *c != '\0'; ++c) {
    if (*c == '-') {
      name.push_back('_');
    } else if (*c >= 'a' && *c <= 'z') {
      name.push_back(static_cast<char>(*c - 'a' + 'A'));
    } else {
      name.push_back(*c);
    }
  }
  // A repeated field joins the first one: "Accept: a" and then "Accept: b" give HTTP_ACCEPT the
  // value "a, b".
  for (auto& [existing, text] : variables) {
    if (existing == name) {
      text.append(", ").append(value != nullptr ? value : "");
      return MHD_YES;
    }
  }
  variables.emplace_back(std::move(name), value != nullptr ? value : "");
  return MHD_YES;
}

}  // namespace

// Returns an empty string and leaves `port` untouched for a null address or a family other than
// IPv4 and IPv6. The buffer has room for the longest text of either family.
std::string NumericAddress(const sockaddr* address, std::string& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address == nullptr) {
    return std::string();
  }
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = std::to_string(ntohs(in->sin_port));
  } else if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = std::to_string(ntohs(in6->sin6_port));
  }
  return text;
}

void FillVariables(MHD_Connection* connection, tExchange& exchange, const char* version) {
  tFieldList& variables = exchange.request.variables;
  std::string remote_port;
  const MHD_ConnectionInfo* client =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  std::string remote = NumericAddress(client != nullptr ? client->client_addr : nullptr,
                                      remote_port);
  // Without a numeric address both entries are left out rather than set to empty text.
  if (!remote.empty()) {
    variables.emplace_back("REMOTE_ADDR", std::move(remote));
    variables.emplace_back("REMOTE_PORT", std::move(remote_port));
  }
  variables.emplace_back("REQUEST_METHOD", exchange.method);
  variables.emplace_back("REQUEST_URI", exchange.raw_uri);
  variables.emplace_back("SCRIPT_NAME", exchange.plugin->Mount().path_prefix);
  variables.emplace_back("PATH_INFO", "/" + EncodeUtf8(exchange.handler_name));
  variables.emplace_back("QUERY_STRING", std::string(QueryOf(exchange.raw_uri)));
  if (const char* type = HeaderValue(connection, "Content-Type")) {
    variables.emplace_back("CONTENT_TYPE", type);
  }
  if (const char* length = HeaderValue(connection, "Content-Length")) {
    variables.emplace_back("CONTENT_LENGTH", length);
  }
  variables.emplace_back("SERVER_PROTOCOL", version != nullptr ? version : "");
  variables.emplace_back("SERVER_PORT", std::to_string(exchange.server.Port()));
  variables.emplace_back("SERVER_SOFTWARE", "wshost");
  MHD_get_connection_values(connection, MHD_HEADER_KIND, CollectHeader, &variables);
}

}  // namespace zr::host::internal
