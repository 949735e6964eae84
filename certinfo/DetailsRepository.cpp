/*
 * Reads the certificate identifier from a request and tells a missing one from a malformed one by
 * its status.
 */
#include "certinfo/DetailsRepository.h"

#include "certinfo/InfoStatus.h"
#include "tav/Exception.h"

namespace zr::certificateInfo {

std::int32_t RequestedIdentifier(certificateManagement::tHTTPRequest& request, tav::Guid& id) {
  tav::ByteArray text;
  if (request.GetFormInputStream("certID")->ReadAll(text) != 0) {
    return kStatusMissingIdentifier;
  }
  // The host counts a terminating zero byte.
  std::uint32_t length = text.Count();
  while (length > 0 && text[length - 1] == 0) {
    --length;
  }
  if (length == 0) {
    return kStatusMissingIdentifier;
  }
  const tav::String narrow(reinterpret_cast<const char*>(&text[0]), length);
  // The braced form has 32 hexadecimal digits, 4 hyphens and 2 braces, 38 characters in all; other
  // lengths are refused before parsing.
  if (narrow.Length() != 38) {
    return tav::exception::kBadGuidStringErrorCode;
  }
  try {
    id = tav::Guid(tav::WideStringBase(narrow));
  } catch (const tav::exception::BadGuidString&) {
    return tav::exception::kBadGuidStringErrorCode;
  }
  return 0;
}

}  // namespace zr::certificateInfo
