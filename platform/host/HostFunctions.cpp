// The functions the plug-in resolves from the host process. Every one of them
// is a C frame towards the plug-in: nothing may unwind out of it.

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "http/HostInterface.h"
#include "platform/host/HostRequest.h"
#include "platform/host/TextCodec.h"
#include "platform/host/auth/HeaderSyntax.h"

namespace zr::host {
namespace {

// The read contract shared by every reading function: a size query stores
// the size (data plus one zero byte); a buffer that holds it all receives the
// data and the zero byte; a smaller one receives as much data as leaves room
// for a zero byte, the zero byte, its capacity in *length and the result
// 67201, so the delivered length never exceeds the caller's capacity.
std::int32_t Deliver(std::string_view data, char* buffer, std::uint32_t* length) {
  if (length == nullptr || (buffer == nullptr && *length != 0)) {
    return kHostInvalidArgument;
  }
  if (data.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return kHostOutOfMemory;
  }
  const auto size = static_cast<std::uint32_t>(data.size() + 1);
  if (buffer == nullptr) {
    *length = size;
    return kHostOk;
  }
  const std::uint32_t capacity = *length;
  if (capacity >= size) {
    std::memcpy(buffer, data.data(), data.size());
    buffer[data.size()] = '\0';
    *length = size;
    return kHostOk;
  }
  if (capacity != 0) {
    std::memcpy(buffer, data.data(), capacity - 1);
    buffer[capacity - 1] = '\0';
  }
  return kHostMoreData;
}

std::int32_t Absent(std::uint32_t* length) {
  if (length == nullptr) {
    return kHostInvalidArgument;
  }
  *length = 0;
  return kHostItemAbsent;
}

// Header names are tokens (auth::IsToken); values and other texts that end
// up in the response head must not carry line breaks or other controls
// (header injection).
bool IsHeaderValue(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
      return false;
    }
  }
  return true;
}

// MHD frames the message itself; a plug-in must not contradict it.
bool IsFramingHeader(std::string_view name) {
  for (const char* framing : {"Content-Length", "Transfer-Encoding", "Connection"}) {
    if (EqualsIgnoringAsciiCase(name, framing)) {
      return true;
    }
  }
  return false;
}

std::string AllVariables(const tHostRequest& request) {
  std::string text;
  for (const auto& [name, value] : request.variables) {
    text.append(name).push_back('=');
    text.append(value).push_back('\n');
  }
  return text;
}

std::string AllFormData(const tHostRequest& request) {
  std::string text;
  for (const auto& [name, value] : request.form_fields) {
    if (!text.empty()) {
      text.push_back('&');
    }
    text.append(FormEncode(name)).push_back('=');
    text.append(FormEncode(value));
  }
  return text;
}

template <class Work>
std::int32_t WithRequest(std::int32_t id, Work work) noexcept {
  tHostRequest* request = tActiveRequest::Find(id);
  if (request == nullptr) {
    return kHostUnknownRequest;
  }
  try {
    return work(*request);
  } catch (const std::bad_alloc&) {
    return kHostOutOfMemory;
  } catch (...) {
    return kHostOutOfMemory;
  }
}

// Kept out of line so that the common case of WriteOutput needs no frame;
// not cold: a listing's longer texts, about one piece in ten, come this way.
__attribute__((noinline)) std::int32_t WriteOutputAnyPiece(std::int32_t request, const void* data,
                                                          std::uint32_t length) noexcept {
  return WithRequest(request, [&](tHostRequest& r) {
    if (length == 0) {
      return kHostOk;
    }
    if (data == nullptr) {
      return kHostInvalidArgument;
    }
    r.response.body.Append(static_cast<const char*>(data), length);
    return kHostOk;
  });
}

}  // namespace
}  // namespace zr::host

using zr::host::tHostRequest;
using zr::host::WithRequest;

extern "C" {

std::int32_t ReadRequestVariable_C_REST_ZR_KOBA_(std::int32_t request, const char* name,
                                                 char* buffer, std::uint32_t* length) {
  return WithRequest(request, [&](tHostRequest& r) {
    if (name == nullptr) {
      return zr::host::kHostInvalidArgument;
    }
    const std::string* value = r.FindVariable(name);
    return value == nullptr ? zr::host::Absent(length)
                            : zr::host::Deliver(*value, buffer, length);
  });
}

std::int32_t ReadPostData_C_REST_ZR_KOBA_(std::int32_t request, char* buffer,
                                          std::uint32_t* length) {
  return WithRequest(request, [&](tHostRequest& r) {
    return r.body ? zr::host::Deliver(*r.body, buffer, length) : zr::host::Absent(length);
  });
}

std::int32_t ReadFormData_C_REST_ZR_KOBA_(std::int32_t request, const char* name, char* buffer,
                                          std::uint32_t* length) {
  return WithRequest(request, [&](tHostRequest& r) {
    if (name == nullptr) {
      return zr::host::kHostInvalidArgument;
    }
    const std::string* value = r.FindFormField(name);
    return value == nullptr ? zr::host::Absent(length)
                            : zr::host::Deliver(*value, buffer, length);
  });
}

std::int32_t ReadUploadedFilesList_C_REST_ZR_KOBA_(std::int32_t request,
                                                   UploadedFilesList** list) {
  if (list != nullptr) {
    *list = nullptr;
  }
  return WithRequest(request, [&](tHostRequest& r) {
    if (list == nullptr) {
      return zr::host::kHostInvalidArgument;
    }
    *list = r.NewUploadedFilesList();
    return kHostOk;
  });
}

std::int32_t WriteOutput_C_REST_ZR_KOBA_(std::int32_t request, const void* data,
                                         std::uint32_t length) {
  // A listing arrives in pieces of a few bytes, about 180 calls per
  // certificate, on the thread running the request and into room the answer
  // already has: that case is a leaf with no frame of its own, and every
  // other one goes the general way.
  tHostRequest* current = zr::host::tActiveRequest::FindCurrent(request);
  if (current != nullptr && data != nullptr &&
      current->response.body.TryAppendSmall(static_cast<const char*>(data), length)) {
    return kHostOk;
  }
  return zr::host::WriteOutputAnyPiece(request, data, length);
}

std::int32_t FlushOutput_ZR_KOBA_(std::int32_t request) {
  return WithRequest(request, [&](tHostRequest& r) {
    ++r.response.flushes;
    return kHostOk;
  });
}

std::int32_t SetHTTPResponseMimeType_C_REST_ZR_KOBA_(std::int32_t request,
                                                     const char* mime_type) {
  return WithRequest(request, [&](tHostRequest& r) {
    if (mime_type == nullptr || *mime_type == '\0' || !zr::host::IsHeaderValue(mime_type)) {
      return zr::host::kHostInvalidArgument;
    }
    r.response.mime_type = mime_type;
    return kHostOk;
  });
}

std::int32_t SetHTTPHeader_C_REST_ZR_KOBA_(std::int32_t request, const char* name,
                                           const char* value) {
  return WithRequest(request, [&](tHostRequest& r) {
    if (name == nullptr || value == nullptr || !zr::host::auth::IsToken(name) ||
        !zr::host::IsHeaderValue(value) || zr::host::IsFramingHeader(name)) {
      return zr::host::kHostInvalidArgument;
    }
    if (zr::host::EqualsIgnoringAsciiCase(name, "Content-Type")) {
      if (*value == '\0') {
        return zr::host::kHostInvalidArgument;
      }
      r.response.mime_type = value;
      return kHostOk;
    }
    r.response.headers.emplace_back(name, value);
    return kHostOk;
  });
}

std::int32_t SetHTTPRedirect_C_REST_ZR_KOBA_(std::int32_t request, const char* location) {
  return WithRequest(request, [&](tHostRequest& r) {
    if (location == nullptr || *location == '\0' || !zr::host::IsHeaderValue(location)) {
      return zr::host::kHostInvalidArgument;
    }
    r.response.location = location;
    return kHostOk;
  });
}

std::int32_t SetHTTPResponseCode_ZR_KOBA_(std::int32_t request, std::int32_t code) {
  return WithRequest(request, [&](tHostRequest& r) {
    // 1xx are interim answers, not a request's final status.
    if (code < 200 || code > 599) {
      return zr::host::kHostInvalidArgument;
    }
    r.response.code = code;
    return kHostOk;
  });
}

std::int32_t ReadAllFormData_C_REST_ZR_KOBA_(std::int32_t request, char* buffer,
                                             std::uint32_t* length) {
  return WithRequest(request, [&](tHostRequest& r) {
    return zr::host::Deliver(zr::host::AllFormData(r), buffer, length);
  });
}

std::int32_t ReadAllRequestVariables_C_REST_ZR_KOBA_(std::int32_t request, char* buffer,
                                                     std::uint32_t* length) {
  return WithRequest(request, [&](tHostRequest& r) {
    return zr::host::Deliver(zr::host::AllVariables(r), buffer, length);
  });
}

}  // extern "C"
