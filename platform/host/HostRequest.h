#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/HostInterface.h"
#include "tav/StringBase.h"

namespace zr::host {

// Results of the host functions beyond the three the plug-in maps.
inline constexpr std::int32_t kHostUnknownRequest = -67301;   // no request bears the identifier
inline constexpr std::int32_t kHostInvalidArgument = -67302;  // null or malformed argument
inline constexpr std::int32_t kHostOutOfMemory = -67304;      // the host could not hold the data

using tFieldList = std::vector<std::pair<std::string, std::string>>;

// One file part of a multipart request, stored under a name the host chose.
// Owns the file: destroying the record closes and removes it, so a request
// that ends on any path leaves nothing behind.
class tUploadedFile {
 public:
  tUploadedFile() = default;
  tUploadedFile(std::string path, int fd, std::string file_name, std::string field_name);
  ~tUploadedFile();
  tUploadedFile(tUploadedFile&& other) noexcept;
  tUploadedFile& operator=(tUploadedFile&& other) noexcept;
  tUploadedFile(const tUploadedFile&) = delete;
  tUploadedFile& operator=(const tUploadedFile&) = delete;

  // Appends to the open file; false (with errno) when the write failed.
  bool Append(const char* data, std::size_t size);
  // Closes the file once its part has ended; false when closing failed.
  bool Close();

  const std::string& Path() const noexcept { return path_; }
  const std::string& FileName() const noexcept { return file_name_; }
  const std::string& FieldName() const noexcept { return field_name_; }
  std::uint64_t Size() const noexcept { return size_; }

 private:
  void Discard() noexcept;

  std::string path_;
  int fd_ = -1;
  std::string file_name_;
  std::string field_name_;
  std::uint64_t size_ = 0;
};

// The body of an answer. The plug-in writes it a few bytes at a time, so the
// common append is an inline copy into room already there; the storage comes
// from malloc so that libmicrohttpd can take it over and free it once sent,
// without a copy.
class tAnswerBody {
 public:
  tAnswerBody() = default;
  ~tAnswerBody() { std::free(data_); }
  tAnswerBody(const tAnswerBody&) = delete;
  tAnswerBody& operator=(const tAnswerBody&) = delete;

  // Raises std::bad_alloc; the body is unchanged then.
  void Append(const char* data, std::size_t size) {
    if (size == 0) {
      return;
    }
    if (size > capacity_ - size_) {
      Grow(size);
    }
    CopyPiece(data_ + size_, data, size);
    size_ += size;
  }
  // The append of a piece of 1 to 16 bytes that fits in the room there is:
  // false, and nothing done, otherwise. Never allocates, so the caller's
  // common path needs no frame for a call.
  bool TryAppendSmall(const char* data, std::size_t size) noexcept {
    if (size - 1 >= 16 || size > capacity_ - size_) {
      return false;
    }
    CopyPiece(data_ + size_, data, size);
    size_ += size;
    return true;
  }
  // Raises std::bad_alloc.
  void Reserve(std::size_t capacity);

  const char* Data() const noexcept { return data_; }
  std::size_t Size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view View() const noexcept { return {data_, size_}; }

  // Hands the storage to the caller, who frees it with std::free; the body
  // is empty afterwards. Null when nothing was ever written or reserved.
  char* Release() noexcept;

  friend bool operator==(std::string_view text, const tAnswerBody& body) noexcept {
    return text == body.View();
  }

 private:
  void Grow(std::size_t more);

  // Plug-ins write their answers in pieces of a few bytes (a listing makes
  // about 180 calls per certificate), so a piece of up to 16 bytes is copied
  // with two overlapping loads and stores instead of a call to memcpy.
  static void CopyPiece(char* to, const char* from, std::size_t size) noexcept {
    if (size > 16) {
      std::memcpy(to, from, size);
    } else if (size >= 8) {
      CopyEnds<std::uint64_t>(to, from, size);
    } else if (size >= 4) {
      CopyEnds<std::uint32_t>(to, from, size);
    } else {
      to[0] = from[0];
      to[size / 2] = from[size / 2];
      to[size - 1] = from[size - 1];
    }
  }
  // The first and the last sizeof(T) bytes; together they cover size bytes
  // when sizeof(T) <= size <= 2 * sizeof(T).
  template <class T>
  static void CopyEnds(char* to, const char* from, std::size_t size) noexcept {
    T head;
    T tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + size - sizeof tail, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + size - sizeof tail, &tail, sizeof tail);
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class tHostRequest;

// The list handed to the plug-in: a snapshot of the request's uploads whose
// texts are wide copies, so the plug-in may read it in place while the host
// keeps its own records. Owned by the request until the plug-in releases it.
class tHostUploadedFilesList final : public UploadedFilesList {
 public:
  // Raises std::bad_alloc; leaves nothing allocated then.
  tHostUploadedFilesList(const std::vector<tUploadedFile>& files, tHostRequest* owner);
  ~tHostUploadedFilesList();

  tHostRequest* Owner() const noexcept { return static_cast<tHostRequest*>(host_); }
  void Detach() noexcept { host_ = nullptr; }

 private:
  std::unique_ptr<UploadedFileEntry[]> entries_;
};

// Everything the plug-in may ask about one request and everything it
// answers. The HTTP layer fills the inputs before the plug-in runs and reads
// the response afterwards; the host functions work on it in between.
class tHostRequest final : public RequestContext {
 public:
  struct tResponse {
    tAnswerBody body;
    std::string mime_type;
    std::int32_t code = 0;  // 0: the plug-in set none
    std::string location;   // empty: no redirect
    tFieldList headers;     // in the order set, repeats allowed
    std::uint32_t flushes = 0;
  };

  tHostRequest() = default;
  ~tHostRequest();
  tHostRequest(const tHostRequest&) = delete;
  tHostRequest& operator=(const tHostRequest&) = delete;

  const zr::tav::WideStringBase& HandlerName() const noexcept { return handler_name_; }
  void SetHandlerName(std::wstring_view name);

  // Request variables, under their CGI names; names are exact.
  tFieldList variables;
  const std::string* FindVariable(std::string_view name) const noexcept;

  // The raw body; absent for multipart requests, whose parts the host takes
  // apart while they arrive.
  std::optional<std::string> body;

  // Text fields from the body and then the query string; names are exact and
  // the first of several equal names wins.
  tFieldList form_fields;
  const std::string* FindFormField(std::string_view name) const noexcept;

  std::vector<tUploadedFile> uploads;

  tResponse response;

  // Hands out a new snapshot list; raises std::bad_alloc.
  tHostUploadedFilesList* NewUploadedFilesList();
  // Called by Release: frees a list this request handed out.
  void ReleaseList(tHostUploadedFilesList* list) noexcept;
  std::size_t OutstandingLists() const noexcept { return lists_.size(); }

 private:
  zr::tav::WideStringBase handler_name_;
  std::vector<tHostUploadedFilesList*> lists_;
};

// Maps request identifiers to the requests in flight. Identifiers are
// positive, never reused while their request is registered, and a call with
// any other identifier finds nothing.
class tActiveRequest {
 public:
  // Raises std::bad_alloc.
  explicit tActiveRequest(tHostRequest& request);
  ~tActiveRequest();
  tActiveRequest(const tActiveRequest&) = delete;
  tActiveRequest& operator=(const tActiveRequest&) = delete;

  std::int32_t Id() const noexcept { return id_; }

  // Inline because the plug-in calls back thousands of times per answer,
  // nearly always on the thread that runs the request.
  static tHostRequest* Find(std::int32_t id) noexcept {
    if (tHostRequest* current = FindCurrent(id)) {
      return current;
    }
    return FindRegistered(id);
  }
  // The request this thread runs, when `id` names it; otherwise null. No
  // request is current while current_id_ is 0, and it is never negative.
  static tHostRequest* FindCurrent(std::int32_t id) noexcept {
    return id == current_id_ ? current_request_ : nullptr;
  }

 private:
  static tHostRequest* FindRegistered(std::int32_t id) noexcept;

  // This code is always part of an executable, never of a library loaded
  // later, so the variables may live in the static thread-local block: read
  // at a fixed offset, rather than through a call that, though the linker
  // removes it, still makes the compiler save registers around it.
  inline static thread_local tHostRequest* current_request_
      __attribute__((tls_model("initial-exec"))) = nullptr;
  inline static thread_local std::int32_t current_id_
      __attribute__((tls_model("initial-exec"))) = 0;

  std::int32_t id_;
  tHostRequest* previous_current_;
  std::int32_t previous_current_id_;
};

}  // namespace zr::host
