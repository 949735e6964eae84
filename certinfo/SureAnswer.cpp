/*
 * Builds and sends the short XML document that carries only a status, and records whether a reply
 * has begun. AnswerSurely runs a handler on a tWatchedStream and calls AnswerStatusOnly when no
 * Write went through it. StatusDocument formats into the caller's array, so the text needs no heap
 * memory.
 */
#include "certinfo/SureAnswer.h"

#include <cstdio>

#include "service/StatusReply.h"

namespace zr::certificateInfo {

std::size_t StatusDocument(char (&buffer)[kStatusDocumentCapacity], const char* root,
                           std::int32_t status) noexcept {
  const int length = std::snprintf(buffer, sizeof buffer,
                                   "<?xml version=\"%s\" encoding=\"%s\"?>\n<%s status=\"%d\"/>\n",
                                   certificateManagement::kXMLVersion,
                                   certificateManagement::kXMLEncoding, root, static_cast<int>(status));
  // snprintf returns the length the full text would need, so 128 or more means it was cut. A
  // 60-byte root with status -2147483648 needs 124.
  return length > 0 && static_cast<std::size_t>(length) < sizeof buffer ? static_cast<std::size_t>(length)
                                                                          : 0;
}

std::int32_t AnswerStatusOnly(certificateManagement::iOutputStream& out, const char* root,
                              std::int32_t status) noexcept {
  char document[kStatusDocumentCapacity];
  const std::size_t length = StatusDocument(document, root, status);
  // The stream of a request calls the host and nothing else; a stream that
  // raised would still not unwind into the host.
  try {
    std::int32_t result = out.SetMimeType("text/xml");
    const std::int32_t written = out.Write(document, static_cast<std::uint32_t>(length));
    // Later steps run even after a failure, but the first failure is returned: -13 from the type
    // and -11 from the flush give -13.
    result = result != 0 ? result : written;
    const std::int32_t flushed = out.Flush();
    return result != 0 ? result : flushed;
  } catch (...) {
    return certificateManagement::StatusOfCurrentException();
  }
}

// Marked before forwarding: a write that fails or raises may already have sent bytes, and a second
// document must not follow them.
std::int32_t tWatchedStream::Write(const void* data, std::uint32_t length) {
  written_ = true;
  return out_.Write(data, length);
}

std::int32_t tWatchedStream::Write(const tav::ByteArray& data) {
  written_ = true;
  return out_.Write(data);
}

std::int32_t tWatchedStream::Write(const tav::String& text) {
  written_ = true;
  return out_.Write(text);
}

std::int32_t tWatchedStream::Write(const char* text) {
  written_ = true;
  return out_.Write(text);
}

}  // namespace zr::certificateInfo
