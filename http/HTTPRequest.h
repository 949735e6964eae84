#pragma once

#include <cstdint>
#include <map>

#include "http/NullInputStream.h"
#include "http/UploadedFile.h"
#include "http/iInputStream.h"
#include "http/iOutputStream.h"
#include "tav/DynamicArray.h"
#include "tav/StringBase.h"
#include "tav/osdep/IPAddress.h"

namespace zr::certificateManagement {

// One request as the plug-in sees it: the only way the service and its
// handlers reach the host's request functions. The streams it hands out refer
// back to it and stay valid until it is destroyed, so it is neither copied nor
// moved. Destruction calls no host function; in particular nothing is flushed.
class tHTTPRequest {
 public:
  // The response body. Every host result is handed on unchanged.
  class tOutputStream final : public iOutputStream {
   public:
    explicit tOutputStream(const tHTTPRequest& request) noexcept : request_(&request) {}

    std::int32_t SetMimeType(const char* mime_type) override;
    std::int32_t Write(const void* data, std::uint32_t length) override;
    std::int32_t Write(const tav::ByteArray& data) override;
    std::int32_t Write(const tav::String& text) override;
    std::int32_t Write(const char* text) override;
    std::int32_t Flush() override;

   private:
    const tHTTPRequest* request_;
  };

  // The request body. The host's "more data" result counts as success, and an
  // absent body is handed on as the host reports it.
  class tPostInputStream final : public iInputStream {
   public:
    explicit tPostInputStream(const tHTTPRequest& request) noexcept : request_(&request) {}

    // Resets *status to 0 first.
    std::uint32_t GetSize(std::int32_t* status) override;
    std::int32_t Read(char* buffer, std::uint32_t length) override;
    std::int32_t ReadAll(tav::ByteArray& data) override;

   private:
    const tHTTPRequest* request_;
  };

  // One form field, read under the name given at creation. Unlike the body,
  // a read's "more data" result is a failure: the buffer did not hold it all.
  class tFormInputStream final : public iInputStream {
   public:
    tFormInputStream(const tHTTPRequest& request, const tav::String& name)
        : name_(name), request_(&request) {}

    // Leaves *status untouched on success, so an earlier error survives.
    std::uint32_t GetSize(std::int32_t* status) override;
    std::int32_t Read(char* buffer, std::uint32_t length) override;
    std::int32_t ReadAll(tav::ByteArray& data) override;

   private:
    tav::String name_;
    const tHTTPRequest* request_;
  };

  // Reads "REMOTE_ADDR" at once. A variable the host lacks leaves the default
  // address; a text that is not an address raises InvalidArgument, and
  // nothing is left behind.
  explicit tHTTPRequest(std::int32_t request_id);
  ~tHTTPRequest();

  tHTTPRequest(const tHTTPRequest&) = delete;
  tHTTPRequest& operator=(const tHTTPRequest&) = delete;

  std::int32_t GetRequestId() const noexcept { return request_id_; }
  const tav::IPAddress& GetRemoteAddress() const noexcept { return remote_address_; }

  iOutputStream* GetOutputStream() noexcept { return &output_stream_; }
  iInputStream* GetPostInputStream() noexcept { return &post_stream_; }

  // Never null. Names that differ only in letter case share one stream; when
  // memory for a new stream runs out, the null stream stands in.
  iInputStream* GetFormInputStream(const char* name) noexcept;

  // Replaces the records of `files` with copies of the host's uploads, in the
  // host's order, and gives the host's list back on every path. A host
  // failure with a list leaves `files` empty, one without a list leaves it as
  // it was. Conversion and growth failures raise, keeping the records copied
  // so far.
  std::int32_t GetUploadedFiles(tav::DynamicArray<tUploadedFile>& files);

  // A null name, or a null buffer with a non-zero length, gives -375201
  // without asking the host. *length becomes what the host reports.
  std::int32_t GetRequestVariable(const char* name, char* buffer, std::uint32_t* length);
  // Replaces `value` with the variable's text, zero-terminated, followed by at
  // least one more zero byte.
  std::int32_t GetRequestVariable(const char* name, tav::ByteArray& value);

 private:
  struct tFieldNameLess {
    bool operator()(const tav::String& a, const tav::String& b) const {
      return a.Compare(b) < 0;
    }
  };
  using tFormStreamMap = std::map<tav::String, iInputStream*, tFieldNameLess>;

  std::int32_t ReadRemoteAddress();

  std::int32_t request_id_;
  tOutputStream output_stream_;
  tPostInputStream post_stream_;
  tNullInputStream null_stream_;
  tFormStreamMap form_streams_;  // owns its streams; never holds the null stream
  tav::IPAddress remote_address_;
};

}  // namespace zr::certificateManagement
