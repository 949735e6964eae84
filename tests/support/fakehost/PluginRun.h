#pragma once

// Serving whole requests through the plug-in's entry points against the fake
// host, and the exact bytes of the answers.

#include <cstdint>
#include <string>

#include "service/EntryPoints.h"
#include "tests/support/fakehost/FakeHost.h"

namespace fakehost {

inline constexpr std::int32_t kRequestId = 41;

inline void Serve(const wchar_t* handler_name, std::int32_t request_id = kRequestId) {
  Context context(handler_name);
  certmgtRun(&context, request_id);
}

inline const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// A response that is one empty element carrying only its status.
inline std::string StatusOnly(const std::string& root, std::int32_t status) {
  return kDeclaration + "<" + root + " status=\"" + std::to_string(status) + "\"/>\n";
}

}  // namespace fakehost
