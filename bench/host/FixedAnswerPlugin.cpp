// A plug-in that answers every request with the bytes of one file, read once
// at Init, through the same host functions the certificate plug-in uses. Run
// beside the real plug-in, it separates the host's own cost per request from
// the service's and the store's.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "http/HostInterface.h"

namespace {

std::string* answer = nullptr;
std::size_t piece = 0;

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void fixedInit() {
  answer = new std::string;
  const char* piece_text = std::getenv("FIXED_ANSWER_PIECE");
  const unsigned long long piece_size =
      piece_text != nullptr ? std::strtoull(piece_text, nullptr, 10) : 0;
  piece = piece_size != 0 ? static_cast<std::size_t>(piece_size)
                          : std::numeric_limits<std::size_t>::max();
  const char* path = std::getenv("FIXED_ANSWER_FILE");
  std::FILE* file = path != nullptr ? std::fopen(path, "rb") : nullptr;
  if (file == nullptr) {
    return;
  }
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) != 0) {
    answer->append(buffer, got);
  }
  std::fclose(file);
}

__attribute__((visibility("default"))) void fixedRun(RequestContext*, std::int32_t id) {
  if (answer == nullptr) {
    return;
  }
  SetHTTPResponseMimeType_C_REST_ZR_KOBA_(id, "text/xml");
  // The certificate plug-in writes its answers a few bytes at a time; a
  // piece size makes this one do the same, to weigh the host's cost per write.
  for (std::size_t at = 0; at < answer->size(); at += piece) {
    const std::size_t size = std::min(piece, answer->size() - at);
    WriteOutput_C_REST_ZR_KOBA_(id, answer->data() + at, static_cast<std::uint32_t>(size));
  }
  FlushOutput_ZR_KOBA_(id);
}

__attribute__((visibility("default"))) void fixedPause() {}
__attribute__((visibility("default"))) void fixedResume() {}
__attribute__((visibility("default"))) void fixedFinalize() {
  delete answer;
  answer = nullptr;
}
}
