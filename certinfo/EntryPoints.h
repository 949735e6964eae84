#pragma once

// The certificate-details plug-in's face towards the host, under the names
// of its mount prefix "certinfo". As with the certificate plug-in, no
// exception leaves any of them, and Init and Finalize do not overlap with
// other calls.

#include <cstdint>

class RequestContext;

#define CERTINFO_EXPORT __attribute__((visibility("default")))

extern "C" {
CERTINFO_EXPORT void certinfoInit();
CERTINFO_EXPORT void certinfoRun(RequestContext* context, std::int32_t request_id);
CERTINFO_EXPORT void certinfoPause();
CERTINFO_EXPORT void certinfoResume();
CERTINFO_EXPORT void certinfoFinalize();
}
