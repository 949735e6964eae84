#include "platform/host/internal/MessageFraming.h"

#include <string_view>

#include "platform/host/TextCodec.h"
#include "platform/host/auth/HeaderSyntax.h"

namespace zr::host::internal {
namespace {

struct tFramingHeaders {
  unsigned hosts = 0;
  unsigned lengths = 0;
  bool lengths_differ = false;
  const char* first_length = nullptr;
  unsigned codings = 0;
  bool chunked = false;
  bool malformed_name = false;
  bool bare_cr = false;
};

// libmicrohttpd 0.9.75 keeps a name with blanks before its colon
// ("Transfer-Encoding : chunked") as a field of another name, and glues a
// folded line onto the name ("Transfer-Encoding:" then " chunked" becomes
// "Transfer-Encodingchunked"). Either way it reads no such coding where a
// proxy in front may read one, and the body becomes the next request.
bool IsMalformedName(std::string_view name) {
  if (!auth::IsToken(name)) {
    return true;
  }
  for (const std::string_view framing : {"Content-Length", "Transfer-Encoding"}) {
    if (name.size() > framing.size() &&
        EqualsIgnoringAsciiCase(name.substr(0, framing.size()), framing)) {
      return true;
    }
  }
  return false;
}

MHD_Result CountFramingHeader(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto& seen = *static_cast<tFramingHeaders*>(cls);
  if (key == nullptr) {
    return MHD_YES;
  }
  const std::string_view text = value != nullptr ? value : "";
  // libmicrohttpd 0.9.75 ends a line only at an LF and keeps a CR without
  // one in the value; a proxy that ends the line there reads the rest as a
  // field of its own, such as a Transfer-Encoding the host never sees.
  if (text.find('\r') != std::string_view::npos) {
    seen.bare_cr = true;
  }
  if (IsMalformedName(key)) {
    seen.malformed_name = true;
  } else if (EqualsIgnoringAsciiCase(key, "Host")) {
    ++seen.hosts;
  } else if (EqualsIgnoringAsciiCase(key, "Content-Length")) {
    if (seen.lengths++ == 0) {
      seen.first_length = value;
    } else if (seen.first_length == nullptr || text != seen.first_length) {
      seen.lengths_differ = true;
    }
  } else if (EqualsIgnoringAsciiCase(key, "Transfer-Encoding")) {
    ++seen.codings;
    // libmicrohttpd decodes chunked and nothing else; a body in any other
    // coding has no length it could find.
    seen.chunked = EqualsIgnoringAsciiCase(auth::TrimOptionalWhitespace(text), "chunked");
  }
  return MHD_YES;
}

// libmicrohttpd 0.9.75 hands on HTTP/1.0 and HTTP/1.<digit>, answering
// every other version itself, and serves a later minor version as HTTP/1.1:
// so does the host, which a minor version may not take anything from (a
// Host is required, chunks are read).
bool SpeaksHttp11(const char* version) {
  const std::string_view text = version != nullptr ? version : "";
  constexpr std::string_view kMajor = "HTTP/1.";
  return text.size() == kMajor.size() + 1 && text.substr(0, kMajor.size()) == kMajor &&
         text.back() >= '1' && text.back() <= '9';
}

}  // namespace

tFraming JudgeFraming(MHD_Connection* connection, const char* version) {
  tFramingHeaders seen;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, CountFramingHeader, &seen);
  tFraming framing;
  const bool http11 = SpeaksHttp11(version);
  if (seen.malformed_name || seen.bare_cr || seen.hosts > 1 || (http11 && seen.hosts == 0) || seen.lengths_differ ||
      seen.codings > 1 || (seen.codings == 1 && !seen.chunked)) {
    framing.status = MHD_HTTP_BAD_REQUEST;
    framing.close_after = true;
  } else if (seen.codings == 1 && (seen.lengths != 0 || !http11)) {
    // libmicrohttpd reads the chunks and ignores the length; a proxy that
    // did the opposite, or one of HTTP/1.0, which has no chunks, would see
    // another request in what follows.
    framing.close_after = true;
  }
  return framing;
}

}  // namespace zr::host::internal
