// A plug-in that answers every request with the bytes of one file, read once
// at Init, through the same host functions the certificate plug-in uses. Run
// beside the real plug-in, it separates the host's own cost per request from
// the service's and the store's.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/HostInterface.h"

namespace {

std::string* answer = nullptr;

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void fixedInit() {
  answer = new std::string;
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
  WriteOutput_C_REST_ZR_KOBA_(id, answer->data(), static_cast<std::uint32_t>(answer->size()));
  FlushOutput_ZR_KOBA_(id);
}

__attribute__((visibility("default"))) void fixedPause() {}
__attribute__((visibility("default"))) void fixedResume() {}
__attribute__((visibility("default"))) void fixedFinalize() {
  delete answer;
  answer = nullptr;
}
}
