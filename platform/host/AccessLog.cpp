/*
 * Builds one text line for a finished request and passes it to WriteStandardError. Method, path
 * and user go through AppendLogSafe, which escapes and shortens them; status, byte count and
 * duration are formatted as numbers.
 */
#include "platform/host/internal/AccessLog.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/host/Diagnostics.h"

namespace zr::host::internal {
namespace {

// A log field must stay on one line and carry nothing a client could use to
// forge another entry.
void AppendLogSafe(std::string& out, std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The limit counts input bytes, not output: a path cut at 512 can fill 1,536 characters plus the
  // dots.
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A newline becomes %0A and a space %20, so fields cannot run into each other. The percent
    // sign itself passes, which leaves percent-encoded paths as they were sent.
    if (byte <= 0x20 || byte >= 0x7F || byte == '"' || byte == '\\') {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(static_cast<char>(byte));
    }
  }
  if (text.size() > limit) {
    out.append("...");
  }
}

}  // namespace

void WriteAccessLog(const tExchange& exchange, enum MHD_RequestTerminationCode reason) {
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                              exchange.start)
                        .count();
  std::string line;
  line.reserve(160);
  AppendLogSafe(line, exchange.method.empty() ? std::string_view("-") : exchange.method, 16);
  line.push_back(' ');
  AppendLogSafe(line, PathOf(exchange.raw_uri), 512);
  char tail[96];
  std::snprintf(tail, sizeof tail, " %u %zu %.3fms", exchange.status, exchange.bytes, ms);
  line.append(tail);
  if (!exchange.user.empty()) {
    line.append(" user=");
    AppendLogSafe(line, exchange.user, 64);
  }
  if (reason != MHD_REQUEST_TERMINATED_COMPLETED_OK) {
    line.append(" aborted");
  }
  line.push_back('\n');
  WriteStandardError(line);
}

}  // namespace zr::host::internal
