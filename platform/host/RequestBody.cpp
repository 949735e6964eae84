/*
 * Takes a request's body as it arrives in pieces and turns it into uploads, form fields or raw
 * bytes for the plug-in. ChooseBodyParser picks the way from the Content-Type, ReceiveBody takes
 * the pieces, and FinishBody completes the result once the last one is in. Multipart data passes
 * through the post processor to PostIterator, which fills uploads and fields directly; other
 * bodies gather in raw_body. Once error_status is set, later pieces are dropped.
 */
#include "platform/host/internal/RequestBody.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/host/TextCodec.h"
#include "platform/host/internal/ResponseQueue.h"
#include "platform/host/internal/ZeroBytes.h"

namespace zr::host::internal {
namespace {

constexpr std::size_t kPostBufferSize = 64 * 1024;

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

// The library calls this for each piece of a part. MHD_NO stops the parsing but carries no reason,
// so upload_refusal and upload_failed hold it for ReceiveBody, which picks the status.
MHD_Result PostIterator(void* cls, enum MHD_ValueKind, const char* key, const char* filename,
                        const char*, const char*, const char* data, uint64_t off, size_t size) {
  auto& exchange = *static_cast<tExchange*>(cls);
  tHostRequest& request = exchange.request;
  const tServerOptions& options = exchange.server.Options();
  // A refused request keeps no part of its body, not even what the
  // processor still holds when it is destroyed.
  if (exchange.error_status != 0) {
    return MHD_NO;
  }
  try {
    // Offset zero opens a new part; later pieces of it go to the last upload or field.
    if (off == 0) {
      if (exchange.part_is_file && !request.uploads.empty() && !request.uploads.back().Close()) {
        exchange.upload_failed = true;
        return MHD_NO;
      }
      exchange.part_is_file = filename != nullptr;
      if (exchange.part_is_file) {
        if (request.uploads.size() >= options.max_upload_files) {
          exchange.upload_refusal = MHD_HTTP_CONTENT_TOO_LARGE;
          return MHD_NO;
        }
        tUploadedFile file;
        if (!exchange.server.Uploads().NewFile(filename, key != nullptr ? key : "", file)) {
          exchange.upload_failed = true;
          return MHD_NO;
        }
        request.uploads.push_back(std::move(file));
      } else {
        request.form_fields.emplace_back(key != nullptr ? key : "", std::string());
      }
    }
    if (size == 0) {
      return MHD_YES;
    }
    if (exchange.part_is_file) {
      // The limit covers all files of the request together. The subtraction cannot wrap, as
      // upload_bytes grows only after this check: with a limit of 100 and 80 stored, 20 more bytes
      // fit and 21 are refused.
      if (size > options.max_upload_bytes - exchange.upload_bytes) {
        exchange.upload_refusal = MHD_HTTP_CONTENT_TOO_LARGE;
        return MHD_NO;
      }
      exchange.upload_bytes += size;
      if (request.uploads.empty() || !request.uploads.back().Append(data, size)) {
        exchange.upload_failed = true;
        return MHD_NO;
      }
    } else if (!request.form_fields.empty()) {
      request.form_fields.back().second.append(data, size);
    }
    return MHD_YES;
  } catch (...) {
    exchange.upload_failed = true;
    return MHD_NO;
  }
}

}  // namespace

void ChooseBodyParser(MHD_Connection* connection, tExchange& exchange) {
  const char* type = HeaderValue(connection, "Content-Type");
  const std::string_view content_type = type != nullptr ? type : "";
  // Only the start is compared, since parameters such as the boundary may follow the type.
  if (StartsWithIgnoringCase(content_type, "multipart/form-data")) {
    exchange.body_kind = tExchange::tBodyKind::kMultipart;
    exchange.post = MHD_create_post_processor(connection, kPostBufferSize, PostIterator, &exchange);
    if (exchange.post == nullptr) {
      exchange.error_status = MHD_HTTP_BAD_REQUEST;  // no boundary
    }
  } else if (StartsWithIgnoringCase(content_type, "application/x-www-form-urlencoded")) {
    exchange.body_kind = tExchange::tBodyKind::kUrlEncoded;
  }
}

namespace {

void RefuseTooLarge(tExchange& exchange) {
  // Set before the processor is destroyed: PostIterator may be called once more from there and
  // must see the refusal.
  exchange.error_status = MHD_HTTP_CONTENT_TOO_LARGE;
  exchange.error_headers.clear();
  exchange.close_after = true;
  // Nothing of a refused upload may stay on disk while the rest is dropped.
  if (exchange.post != nullptr) {
    MHD_destroy_post_processor(exchange.post);
    exchange.post = nullptr;
  }
  exchange.request.uploads.clear();
}

}  // namespace

// Between max_body and this limit the bytes are read and dropped, so the client can finish sending
// and get its 413. A max_body of 4 MiB gives 8 MiB, one of 512 KiB gives 1.5 MiB.
std::uint64_t DrainLimit(const tServerOptions& options) noexcept {
  constexpr std::uint64_t kMinimumDrain = 1024 * 1024;
  return options.max_body + std::max(options.max_body, kMinimumDrain);
}

MHD_Result ReceiveBody(MHD_Connection* connection, tExchange& exchange, const char* data,
                       std::size_t size) {
  const tServerOptions& options = exchange.server.Options();
  exchange.received += size;
  if (exchange.received > DrainLimit(options)) {
    return QueueHostError(connection, exchange, MHD_HTTP_CONTENT_TOO_LARGE, nullptr, true);
  }
  if (exchange.received > options.max_body && exchange.error_status == 0) {
    RefuseTooLarge(exchange);
  }
  // Nobody reads the body of a refused request or of a static file's.
  if (exchange.error_status != 0 || exchange.plugin == nullptr) {
    return MHD_YES;
  }
  if (exchange.post != nullptr) {
    if (MHD_post_process(exchange.post, data, size) != MHD_YES) {
      if (exchange.upload_refusal != 0) {
        RefuseTooLarge(exchange);
      } else {
        exchange.error_status =
            exchange.upload_failed ? MHD_HTTP_INTERNAL_SERVER_ERROR : MHD_HTTP_BAD_REQUEST;
      }
    }
    return MHD_YES;
  }
  try {
    exchange.raw_body.append(data, size);
  } catch (...) {
    exchange.error_status = MHD_HTTP_INTERNAL_SERVER_ERROR;
  }
  return MHD_YES;
}

// Returns 0 when the plug-in may run, otherwise the status RunPlugin answers with.
unsigned FinishBody(tExchange& exchange) {
  tHostRequest& request = exchange.request;
  if (exchange.post != nullptr) {
    // Destroying the processor may still hand PostIterator a last piece, so upload_failed is read
    // only afterwards.
    const MHD_Result complete = MHD_destroy_post_processor(exchange.post);
    exchange.post = nullptr;
    if (exchange.upload_failed) {
      return MHD_HTTP_INTERNAL_SERVER_ERROR;
    }
    if (complete != MHD_YES) {
      return MHD_HTTP_BAD_REQUEST;
    }
    // PostIterator closes a file only when another part follows, so the last one may still be
    // open.
    for (tUploadedFile& file : request.uploads) {
      if (!file.Close()) {
        return MHD_HTTP_INTERNAL_SERVER_ERROR;
      }
    }
  } else if (!exchange.raw_body.empty()) {
    // An empty body reads as none: the plug-in then answers "no data"
    // rather than failing to parse a document of zero bytes.
    if (exchange.body_kind == tExchange::tBodyKind::kUrlEncoded) {
      // Parsed before the move below takes raw_body away; the plug-in gets both the fields and the
      // raw text.
      request.form_fields = ParseFormEncoded(exchange.raw_body);
    }
    request.body = std::move(exchange.raw_body);
  }
  // Query fields go after the body's: body a=1 with query a=2 gives a=1, then a=2.
  for (auto& field : ParseFormEncoded(QueryOf(exchange.raw_uri))) {
    request.form_fields.push_back(std::move(field));
  }
  // Checked last so that it covers body and query fields alike.
  if (FieldsHoldZeroByte(request.form_fields)) {
    exchange.close_after = true;
    return MHD_HTTP_BAD_REQUEST;
  }
  return 0;
}

}  // namespace zr::host::internal
