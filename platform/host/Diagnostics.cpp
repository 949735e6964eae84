#include "platform/host/Diagnostics.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace zr::host {
namespace {

constexpr double kBurst = 10;            // lines let through at once
constexpr double kLinesPerSecond = 1;    // and then, on average
constexpr std::size_t kMaxLineBytes = 1024;

class tRateLimit {
 public:
  // True when a line may be written now; `dropped` is then the number of
  // lines refused since the last one let through.
  bool Admit(std::uint64_t& dropped) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (started_) {
      tokens_ += std::chrono::duration<double>(now - last_).count() * kLinesPerSecond;
      if (tokens_ > kBurst) {
        tokens_ = kBurst;
      }
    }
    started_ = true;
    last_ = now;
    if (tokens_ < 1) {
      ++dropped_;
      return false;
    }
    tokens_ -= 1;
    dropped = dropped_;
    dropped_ = 0;
    return true;
  }

 private:
  std::mutex mutex_;
  bool started_ = false;
  double tokens_ = kBurst;
  std::chrono::steady_clock::time_point last_;
  std::uint64_t dropped_ = 0;
};

tRateLimit& Limit() {
  static tRateLimit limit;
  return limit;
}

}  // namespace

void WriteStandardError(std::string_view line) noexcept {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left != 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void ReportDiagnostic(std::string_view text) noexcept {
  std::uint64_t dropped = 0;
  if (!Limit().Admit(dropped)) {
    return;
  }
  try {
    std::string line = "wshost: ";
    // One line, whatever the text holds: a message that quotes a client's
    // bytes must not start a line of its own.
    for (std::size_t i = 0; i < text.size() && i < kMaxLineBytes; ++i) {
      const char c = text[i];
      line.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c);
    }
    while (line.size() > 8 && line.back() == ' ') {
      line.pop_back();
    }
    if (dropped != 0) {
      line += " (" + std::to_string(dropped) + " earlier messages dropped)";
    }
    line.push_back('\n');
    WriteStandardError(line);
  } catch (...) {
    // Out of memory: the diagnostic is lost, nothing else.
  }
}

void ReportLibraryMessage(void*, const char* format, va_list arguments) {
  char text[kMaxLineBytes];
  static constexpr char kPrefix[] = "libmicrohttpd: ";
  std::snprintf(text, sizeof kPrefix, "%s", kPrefix);
  std::vsnprintf(text + sizeof kPrefix - 1, sizeof text - (sizeof kPrefix - 1), format,
                 arguments);
  ReportDiagnostic(text);
}

}  // namespace zr::host
