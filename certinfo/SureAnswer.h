#pragma once

#include <cstddef>
#include <cstdint>

#include "http/HTTPRequest.h"
#include "http/iOutputStream.h"
#include "service/ServiceStatus.h"

namespace zr::certificateInfo {

// Room for the declaration, a root of up to 60 bytes and any status.
inline constexpr std::size_t kStatusDocumentCapacity = 128;

// Writes into `buffer` the document every status answer of the system is,
// `<?xml version="1.0" encoding="UTF-8"?>`, a newline, `<ROOT status="N"/>`
// and a newline, byte for byte as the document writer spells it, without
// allocating. Returns its length; 0 for a root too long for the buffer.
std::size_t StatusDocument(char (&buffer)[kStatusDocumentCapacity], const char* root,
                           std::int32_t status) noexcept;

// Answers with that document on `out`, as text/xml, flushed. Returns the
// first failing stream status, else 0.
std::int32_t AnswerStatusOnly(certificateManagement::iOutputStream& out, const char* root,
                              std::int32_t status) noexcept;

// The request's output stream, telling whether anything was written to it.
class tWatchedStream final : public certificateManagement::iOutputStream {
 public:
  explicit tWatchedStream(certificateManagement::iOutputStream& out) noexcept : out_(out) {}

  std::int32_t SetMimeType(const char* mime_type) override { return out_.SetMimeType(mime_type); }
  std::int32_t Write(const void* data, std::uint32_t length) override;
  std::int32_t Write(const tav::ByteArray& data) override;
  std::int32_t Write(const tav::String& text) override;
  std::int32_t Write(const char* text) override;
  std::int32_t Flush() override { return out_.Flush(); }

  bool Written() const noexcept { return written_; }

 private:
  certificateManagement::iOutputStream& out_;
  bool written_ = false;
};

// Runs answer(out), `out` watching the request's stream, so that every
// request gets an answer: one that an exception stopped before it wrote
// anything, or whose reply found no memory to write itself, is answered
// with the status-only document of `root` (the exception's status, or
// -2147024882 where the work had succeeded). The handlers write nothing
// that can be cut by a failure: a reply is written whole or not at all.
// Returns the status answered.
template <typename Answer>
std::int32_t AnswerSurely(certificateManagement::tHTTPRequest& request, const char* root,
                          Answer&& answer) noexcept {
  tWatchedStream out(*request.GetOutputStream());
  std::int32_t status;
  try {
    status = answer(out);
  } catch (...) {
    status = certificateManagement::StatusOfCurrentException();
  }
  if (!out.Written()) {
    if (status == 0) {
      status = certificateManagement::kStatusOutOfMemory;
    }
    AnswerStatusOnly(out, root, status);
  }
  return status;
}

}  // namespace zr::certificateInfo
