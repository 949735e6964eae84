#include "http/HTTPRequest.h"

#include <cstring>
#include <new>

#include "http/HostInterface.h"
#include "http/Status.h"
#include "tav/NumericCast.h"
#include "tav/SafeInteger.h"

namespace zr::certificateManagement {
namespace {

constexpr const char kRemoteAddressVariable[] = "REMOTE_ADDR";

// Request variables and the body: a "more data" answer still delivered what
// the caller asked for.
std::int32_t MapReadResult(std::int32_t result, std::int32_t absent_status) {
  if (result == kHostOk || result == kHostMoreData) {
    return kStatusOk;
  }
  if (result == kHostItemAbsent) {
    return absent_status;
  }
  return result;
}

// The converted text ends at its first zero byte, as the host's C strings do.
tav::String NarrowHostText(const tav::WideStringBase& wide) {
  tav::String text(wide);
  if (std::strlen(text.CStr()) != text.Length()) {
    return tav::String(text.CStr());
  }
  return text;
}

// ReadAll of both host-backed input streams: size first, then one read into
// a zero-filled array of exactly that size.
std::int32_t ReadAllFrom(iInputStream& stream, tav::ByteArray& data) {
  std::int32_t status = kStatusOk;
  const std::uint32_t size = stream.GetSize(&status);
  if (status != kStatusOk) {
    return status;
  }
  data.Clear();
  data.Resize(size, 0);
  // An array that never held storage passes a null buffer, which Read rejects.
  return stream.Read(reinterpret_cast<char*>(data.Data()), size);
}

// Kept out of line, so that the short case of tOutputStream::Write needs no
// frame of its own.
__attribute__((noinline)) std::int32_t WriteLongText(std::int32_t request, const char* text) {
  return WriteOutput_C_REST_ZR_KOBA_(request, text,
                                     tav::NumericCast<std::uint32_t>(std::strlen(text)));
}

}  // namespace

// tOutputStream

std::int32_t tHTTPRequest::tOutputStream::SetMimeType(const char* mime_type) {
  if (mime_type == nullptr) {
    return kStatusInvalidArgument;
  }
  return SetHTTPResponseMimeType_C_REST_ZR_KOBA_(request_->request_id_, mime_type);
}

std::int32_t tHTTPRequest::tOutputStream::Write(const void* data, std::uint32_t length) {
  if (data == nullptr) {
    return kStatusInvalidArgument;
  }
  return WriteOutput_C_REST_ZR_KOBA_(request_->request_id_, data, length);
}

std::int32_t tHTTPRequest::tOutputStream::Write(const tav::ByteArray& data) {
  // The count of a DynamicArray is 32-bit already; an array that never held
  // storage reaches the host as a null pointer with length 0.
  return WriteOutput_C_REST_ZR_KOBA_(request_->request_id_, data.Data(), data.Count());
}

std::int32_t tHTTPRequest::tOutputStream::Write(const tav::String& text) {
  return WriteOutput_C_REST_ZR_KOBA_(request_->request_id_, text.CStr(), text.Length());
}

std::int32_t tHTTPRequest::tOutputStream::Write(const char* text) {
  if (text == nullptr) {
    return kStatusInvalidArgument;
  }
  // The writer's pieces of markup are one to three bytes and come by the
  // thousand: their length is found without a call.
  const std::int32_t request = request_->request_id_;
  for (std::uint32_t length = 0; length < 4; ++length) {
    if (text[length] == '\0') {
      return WriteOutput_C_REST_ZR_KOBA_(request, text, length);
    }
  }
  return WriteLongText(request, text);
}

std::int32_t tHTTPRequest::tOutputStream::Flush() {
  return FlushOutput_ZR_KOBA_(request_->request_id_);
}

// tPostInputStream

std::uint32_t tHTTPRequest::tPostInputStream::GetSize(std::int32_t* status) {
  if (status != nullptr) {
    *status = kStatusOk;
  }
  std::uint32_t length = 0;
  const std::int32_t result = ReadPostData_C_REST_ZR_KOBA_(request_->request_id_, nullptr, &length);
  if (result != kHostOk && result != kHostMoreData && status != nullptr) {
    *status = result;
  }
  return length;
}

std::int32_t tHTTPRequest::tPostInputStream::Read(char* buffer, std::uint32_t length) {
  if (buffer == nullptr) {
    return kStatusInvalidArgument;
  }
  // The body has no absent status of its own: the host's is handed on.
  return MapReadResult(ReadPostData_C_REST_ZR_KOBA_(request_->request_id_, buffer, &length),
                       kHostItemAbsent);
}

std::int32_t tHTTPRequest::tPostInputStream::ReadAll(tav::ByteArray& data) {
  return ReadAllFrom(*this, data);
}

// tFormInputStream

std::uint32_t tHTTPRequest::tFormInputStream::GetSize(std::int32_t* status) {
  std::uint32_t length = 0;
  const std::int32_t result =
      ReadFormData_C_REST_ZR_KOBA_(request_->request_id_, name_.CStr(), nullptr, &length);
  if (result != kHostOk && result != kHostMoreData && status != nullptr) {
    *status = result == kHostItemAbsent ? kStatusNoData : result;
  }
  return length;
}

std::int32_t tHTTPRequest::tFormInputStream::Read(char* buffer, std::uint32_t length) {
  if (buffer == nullptr) {
    return kStatusInvalidArgument;
  }
  const std::int32_t result =
      ReadFormData_C_REST_ZR_KOBA_(request_->request_id_, name_.CStr(), buffer, &length);
  if (result == kHostItemAbsent) {
    return kStatusNoData;
  }
  return result;
}

std::int32_t tHTTPRequest::tFormInputStream::ReadAll(tav::ByteArray& data) {
  return ReadAllFrom(*this, data);
}

// tHTTPRequest

tHTTPRequest::tHTTPRequest(std::int32_t request_id)
    : request_id_(request_id), output_stream_(*this), post_stream_(*this) {
  // A failed read is not reported: the request is served without an address.
  ReadRemoteAddress();
}

tHTTPRequest::~tHTTPRequest() {
  for (auto& entry : form_streams_) {
    delete entry.second;
    entry.second = nullptr;
  }
}

iInputStream* tHTTPRequest::GetFormInputStream(const char* name) noexcept {
  try {
    const tav::String key(name);
    const auto found = form_streams_.find(key);
    if (found != form_streams_.end()) {
      return found->second;
    }
    tFormInputStream* stream = new (std::nothrow) tFormInputStream(*this, key);
    if (stream == nullptr) {
      return &null_stream_;
    }
    try {
      form_streams_.emplace(key, stream);
    } catch (...) {
      delete stream;
      throw;
    }
    return stream;
  } catch (...) {
    // Out of memory for the key, the stream or the map entry: to a reader
    // the null stream is an input without data.
    return &null_stream_;
  }
}

std::int32_t tHTTPRequest::GetUploadedFiles(tav::DynamicArray<tUploadedFile>& files) {
  UploadedFilesList* list = nullptr;
  const std::int32_t status = ReadUploadedFilesList_C_REST_ZR_KOBA_(request_id_, &list);
  if (list == nullptr) {
    return status;
  }
  // The host's list is given back exactly once, also when a conversion or the
  // array raises halfway through the copy.
  struct tListReturn {
    UploadedFilesList* list;
    ~tListReturn() { list->Release(); }
  } list_return{list};

  files.Clear();
  files.Reserve(list->GetCount());
  if (status != kStatusOk) {
    return status;
  }
  for (const UploadedFileEntry* entry = list->GetFirst(); entry != nullptr; entry = entry->next) {
    files.Append(tUploadedFile(NarrowHostText(entry->path), NarrowHostText(entry->file_name),
                               NarrowHostText(entry->field_name), entry->size));
  }
  return kStatusOk;
}

std::int32_t tHTTPRequest::GetRequestVariable(const char* name, char* buffer,
                                              std::uint32_t* length) {
  if (name == nullptr || length == nullptr || (buffer == nullptr && *length != 0)) {
    return kStatusInvalidArgument;
  }
  return MapReadResult(ReadRequestVariable_C_REST_ZR_KOBA_(request_id_, name, buffer, length),
                       kStatusInvalidArgument);
}

std::int32_t tHTTPRequest::GetRequestVariable(const char* name, tav::ByteArray& value) {
  std::uint32_t length = 0;
  std::int32_t status = GetRequestVariable(name, nullptr, &length);
  if (status != kStatusOk) {
    return status;
  }
  // The extra byte keeps the text zero-terminated whatever the host delivers.
  value.Clear();
  value.Resize((tav::SafeInteger(length) + 1u).Get(), 0);
  status = GetRequestVariable(name, reinterpret_cast<char*>(value.Data()), &length);
  // The delivered length counts the text's terminating zero. A host reporting
  // more than the buffer held must not make us write outside it.
  if (status == kStatusOk && length >= 1 && length <= value.Count()) {
    value[length - 1] = 0;
  }
  return status;
}

std::int32_t tHTTPRequest::ReadRemoteAddress() {
  tav::ByteArray bytes;
  const std::int32_t status = GetRequestVariable(kRemoteAddressVariable, bytes);
  if (status != kStatusOk) {
    return status;
  }
  const tav::String text(reinterpret_cast<const char*>(bytes.Data()));
  remote_address_ = tav::IPAddress(text);
  return kStatusOk;
}

// tNullInputStream

std::uint32_t tNullInputStream::GetSize(std::int32_t* status) {
  if (status != nullptr) {
    *status = kStatusInvalidArgument;
  }
  return 0;
}

std::int32_t tNullInputStream::Read(char*, std::uint32_t) { return kStatusInvalidArgument; }

std::int32_t tNullInputStream::ReadAll(tav::ByteArray&) { return kStatusInvalidArgument; }

}  // namespace zr::certificateManagement
