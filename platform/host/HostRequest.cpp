/*
 * Holds what the host keeps for a request while a plug-in works on it: the answer's buffer, the
 * uploaded files on disk, the lists of them handed to the plug-in, and the id under which the
 * request can be found. A tActiveRequest enters the request in a process-wide registry for its own
 * lifetime and makes it the current one. Lists are made by the request and owned by it; the
 * plug-in's Release leads back to that owner, and the request's destructor deletes those left
 * over. The upload objects own their files, so destroying them removes the files from disk.
 */
#include "platform/host/HostRequest.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/host/TextCodec.h"

namespace zr::host {
namespace {

void AssignWide(zr::tav::WideStringBase& target, std::wstring_view text) {
  target.Assign(text.data(), zr::tav::NumericCast<std::uint32_t>(text.size()));
}

// The mutex guards both the map and `next_id`. The map does not own the requests; tActiveRequest
// removes its entry when it ends.
struct tRegistry {
  std::mutex mutex;
  std::unordered_map<std::int32_t, tHostRequest*> requests;
  std::int32_t next_id = 1;
};

tRegistry& Registry() {
  static tRegistry* registry = new tRegistry;  // outlives every request thread
  return *registry;
}

}  // namespace

// Only ever enlarges. The memory comes from realloc, so it must be given back with std::free, not
// delete. If realloc fails, the old block and all members are unchanged when bad_alloc is thrown.
void tAnswerBody::Reserve(std::size_t capacity) {
  if (capacity <= capacity_) {
    return;
  }
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) {
    throw std::bad_alloc();
  }
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

// Makes room for `more` bytes after the current size, and doubles even if they would already fit.
// With size 200, capacity 256 and `more` 100 it reserves max(300, 512, 256) = 512; a small first
// request gets 256.
void tAnswerBody::Grow(std::size_t more) {
  // Written as a subtraction so that the check itself can't overflow, as size_ + more could.
  if (more > std::numeric_limits<std::size_t>::max() / 2 - size_) {
    throw std::bad_alloc();
  }
  // Doubling keeps the cost of the copies linear in the answer's size.
  Reserve(std::max({size_ + more, capacity_ * 2, std::size_t{256}}));
}

// Passes ownership of the block to the caller, who must std::free it. The size is reset as well,
// so it has to be read before this call.
char* tAnswerBody::Release() noexcept {
  char* data = data_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  return data;
}

tUploadedFile::tUploadedFile(std::string path, int fd, std::string file_name,
                             std::string field_name)
    : path_(std::move(path)),
      fd_(fd),
      file_name_(std::move(file_name)),
      field_name_(std::move(field_name)) {}

tUploadedFile::~tUploadedFile() { Discard(); }

tUploadedFile::tUploadedFile(tUploadedFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      file_name_(std::move(other.file_name_)),
      field_name_(std::move(other.field_name_)),
      size_(other.size_) {
  // A moved-from string may still hold its text; without clearing it, and the descriptor, the
  // source's destructor would delete the file now owned here.
  other.path_.clear();
  other.fd_ = -1;
}

tUploadedFile& tUploadedFile::operator=(tUploadedFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is removed first, or it would be left behind. The self-assignment test
    // above matters because this would otherwise delete the very file being kept.
    Discard();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    file_name_ = std::move(other.file_name_);
    field_name_ = std::move(other.field_name_);
    size_ = other.size_;
    other.path_.clear();
    other.fd_ = -1;
  }
  return *this;
}

// write may take only part of the data, so the loop goes on with the rest: of 8192 bytes, 4096 may
// go in the first round. After a failure errno tells the reason, and size_ counts the bytes that
// were written until then.
bool tUploadedFile::Append(const char* data, std::size_t size) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  while (size != 0) {
    const ssize_t written = ::write(fd_, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
    size_ += static_cast<std::uint64_t>(written);
  }
  return true;
}

// Keeps the path, so the file stays on disk for the plug-in until Discard. A second call finds no
// descriptor and returns true.
bool tUploadedFile::Close() {
  if (fd_ < 0) {
    return true;
  }
  const int result = ::close(fd_);
  // Reset even when close fails: the number may already belong to another open file, which a
  // second close would hit.
  fd_ = -1;
  return result == 0;
}

void tUploadedFile::Discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

// Copies the names and sizes into one array whose entries are chained by `next`; three files give
// 0 -> 1 -> 2 -> nullptr. The entries live in the list, so pointers to them end with it.
tHostUploadedFilesList::tHostUploadedFilesList(const std::vector<tUploadedFile>& files,
                                               tHostRequest* owner) {
  host_ = owner;
  count_ = zr::tav::NumericCast<std::uint32_t>(files.size());
  if (files.empty()) {
    return;
  }
  entries_.reset(new UploadedFileEntry[files.size()]);
  for (std::size_t i = 0; i < files.size(); ++i) {
    UploadedFileEntry& entry = entries_[i];
    const tUploadedFile& file = files[i];
    AssignWide(entry.path, DecodeUtf8Lenient(file.Path()));
    AssignWide(entry.file_name, DecodeUtf8Lenient(file.FileName()));
    AssignWide(entry.field_name, DecodeUtf8Lenient(file.FieldName()));
    // The body limit keeps every file far below 4 GiB; saturate regardless.
    entry.size = file.Size() > std::numeric_limits<std::uint32_t>::max()
                     ? std::numeric_limits<std::uint32_t>::max()
                     : static_cast<std::uint32_t>(file.Size());
    entry.next = i + 1 < files.size() ? &entries_[i + 1] : nullptr;
  }
  first_ = &entries_[0];
}

tHostUploadedFilesList::~tHostUploadedFilesList() = default;

tHostRequest::~tHostRequest() {
  // Lists the plug-in never gave back die with their request.
  for (tHostUploadedFilesList* list : lists_) {
    list->Detach();
    // Deleted directly, as ReleaseList would erase from the vector this loop walks.
    delete list;
  }
}

void tHostRequest::SetHandlerName(std::wstring_view name) { AssignWide(handler_name_, name); }

// The first match wins, and names are compared with regard to case. The pointer leads into the
// request's own data.
const std::string* tHostRequest::FindVariable(std::string_view name) const noexcept {
  for (const auto& [key, value] : variables) {
    if (key == name) {
      return &value;
    }
  }
  return nullptr;
}

const std::string* tHostRequest::FindFormField(std::string_view name) const noexcept {
  for (const auto& [key, value] : form_fields) {
    if (key == name) {
      return &value;
    }
  }
  return nullptr;
}

tHostUploadedFilesList* tHostRequest::NewUploadedFilesList() {
  // Reserving first means push_back can't throw after the list is allocated, which would leak it.
  lists_.reserve(lists_.size() + 1);
  auto* list = new tHostUploadedFilesList(uploads, this);
  lists_.push_back(list);
  return list;
}

// Searches by address without touching the list, so a pointer this request doesn't hold is
// ignored.
void tHostRequest::ReleaseList(tHostUploadedFilesList* list) noexcept {
  const auto found = std::find(lists_.begin(), lists_.end(), list);
  if (found == lists_.end()) {
    return;
  }
  lists_.erase(found);
  delete list;
}

// Saves the previous current request, so that these objects can nest; they must end in reverse
// order for the restore to be right.
tActiveRequest::tActiveRequest(tHostRequest& request)
    : previous_current_(current_request_), previous_current_id_(current_id_) {
  tRegistry& registry = Registry();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (;;) {
      const std::int32_t id = registry.next_id;
      // After 2147483647 the ids start again at 1, so they are always positive. An id still in use
      // makes emplace fail, and the loop tries the next.
      registry.next_id =
          id == std::numeric_limits<std::int32_t>::max() ? 1 : id + 1;
      if (registry.requests.emplace(id, &request).second) {
        id_ = id;
        break;
      }
    }
  }
  current_request_ = &request;
  current_id_ = id_;
}

tActiveRequest::~tActiveRequest() {
  tRegistry& registry = Registry();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.requests.erase(id_);
  }
  current_request_ = previous_current_;
  current_id_ = previous_current_id_;
}

// Calls from another thread than the request's own take the lock.
tHostRequest* tActiveRequest::FindRegistered(std::int32_t id) noexcept {
  // The lock covers only the lookup; the pointer returned is good only while the request's
  // tActiveRequest exists.
  tRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  const auto found = registry.requests.find(id);
  return found == registry.requests.end() ? nullptr : found->second;
}

}  // namespace zr::host

// The plug-in reads these through the declarations in HostInterface.h; the
// objects are always the host's derived classes.
UploadedFileEntry* UploadedFilesList::GetFirst() { return first_; }

// The caller must not use the list or its entries afterwards. With an owner the request drops its
// record before deleting; without one the list is deleted here.
void UploadedFilesList::Release() {
  auto* list = static_cast<zr::host::tHostUploadedFilesList*>(this);
  if (zr::host::tHostRequest* owner = list->Owner()) {
    owner->ReleaseList(list);
  } else {
    delete list;
  }
}

const zr::tav::WideStringBase& RequestContext::GetHandlerName() const {
  return static_cast<const zr::host::tHostRequest*>(this)->HandlerName();
}
