#pragma once

// What the web-services host exports to the plug-ins it loads. The plug-in
// links none of this: the symbols are resolved from the loading process.
// Layouts marked as shared are read in place by the plug-in and must not
// change.

#include <cstddef>
#include <cstdint>

#include "tav/StringBase.h"

// Host results the request layer maps.
inline constexpr std::int32_t kHostOk = 0;
inline constexpr std::int32_t kHostMoreData = 67201;    // counts as success for size queries
inline constexpr std::int32_t kHostItemAbsent = -67303;  // no such variable, field or body

// One uploaded file as the host keeps it (shared layout, 88 bytes).
struct UploadedFileEntry {
  zr::tav::WideStringBase path;        // byte 0: where the host stored the file
  zr::tav::WideStringBase file_name;   // byte 24: the client's file name
  zr::tav::WideStringBase field_name;  // byte 48: the form field that carried it
  std::uint32_t size;                  // byte 72
  UploadedFileEntry* next;             // byte 80: null after the last
};
static_assert(offsetof(UploadedFileEntry, path) == 0, "shared layout");
static_assert(offsetof(UploadedFileEntry, file_name) == 24, "shared layout");
static_assert(offsetof(UploadedFileEntry, field_name) == 48, "shared layout");
static_assert(offsetof(UploadedFileEntry, size) == 72, "shared layout");
static_assert(offsetof(UploadedFileEntry, next) == 80, "shared layout");

// The uploads of one multipart request, handed out by
// ReadUploadedFilesList_C_REST_ZR_KOBA_ and given back once with Release().
// The plug-in reads the entry count at byte 16; the rest is the host's.
class UploadedFilesList {
 public:
  UploadedFileEntry* GetFirst();
  void Release();

  std::uint32_t GetCount() const noexcept { return count_; }

 protected:
  UploadedFilesList() = default;
  ~UploadedFilesList() = default;
  UploadedFilesList(const UploadedFilesList&) = delete;
  UploadedFilesList& operator=(const UploadedFilesList&) = delete;

  UploadedFileEntry* first_ = nullptr;  // byte 0
  void* host_ = nullptr;                // byte 8: the host's own bookkeeping
  std::uint32_t count_ = 0;             // byte 16

 private:
  // Inside the class, where the protected fields are in reach.
  static constexpr void CheckLayout() {
    static_assert(offsetof(UploadedFilesList, count_) == 16, "shared layout");
  }
};

// The host's view of one request, handed to the plug-in's Run entry point.
// The plug-in uses only the name under which the host routed the request.
class RequestContext {
 public:
  const zr::tav::WideStringBase& GetHandlerName() const;

 protected:
  RequestContext() = default;
  ~RequestContext() = default;
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;
};

// Every function takes the request identifier the host passed to the plug-in's
// Run entry point. Reads: a null buffer with *length 0 asks for the size; a
// buffer with its capacity in *length is filled and *length becomes the count
// delivered. Read sizes count one terminating zero byte behind the data.
extern "C" {
std::int32_t ReadRequestVariable_C_REST_ZR_KOBA_(std::int32_t request, const char* name,
                                                 char* buffer, std::uint32_t* length);
std::int32_t ReadPostData_C_REST_ZR_KOBA_(std::int32_t request, char* buffer,
                                          std::uint32_t* length);
std::int32_t ReadFormData_C_REST_ZR_KOBA_(std::int32_t request, const char* name, char* buffer,
                                          std::uint32_t* length);
std::int32_t ReadUploadedFilesList_C_REST_ZR_KOBA_(std::int32_t request,
                                                   UploadedFilesList** list);
std::int32_t WriteOutput_C_REST_ZR_KOBA_(std::int32_t request, const void* data,
                                         std::uint32_t length);
std::int32_t FlushOutput_ZR_KOBA_(std::int32_t request);
std::int32_t SetHTTPResponseMimeType_C_REST_ZR_KOBA_(std::int32_t request, const char* mime_type);

// Offered by the host, never called by this plug-in.
std::int32_t SetHTTPHeader_C_REST_ZR_KOBA_(std::int32_t request, const char* name,
                                           const char* value);
std::int32_t SetHTTPRedirect_C_REST_ZR_KOBA_(std::int32_t request, const char* location);
std::int32_t SetHTTPResponseCode_ZR_KOBA_(std::int32_t request, std::int32_t code);
std::int32_t ReadAllFormData_C_REST_ZR_KOBA_(std::int32_t request, char* buffer,
                                             std::uint32_t* length);
std::int32_t ReadAllRequestVariables_C_REST_ZR_KOBA_(std::int32_t request, char* buffer,
                                                     std::uint32_t* length);
}
