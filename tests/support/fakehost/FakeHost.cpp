/*
 * The host functions fetch the single Host, record the call as text under its request id, and then
 * answer from the scripted fields or store what they were given in the captured ones. Variables,
 * form fields and the body all go through ReadItem, which serves a size query when the buffer is
 * null and a read otherwise. Upload lists belong to the Host from HandOutList until ReleaseList or
 * Reset destroys them. All of this state outlives a single request, so Reset has to run before a
 * test scripts its own values.
 */
#include "tests/support/fakehost/FakeHost.h"

#include <algorithm>
#include <cstring>

namespace fakehost {

// The entries form a chain through their next pointers, while entries_ owns them. first_ and
// count_ are not declared here; they come from UploadedFilesList.
class Host::List : public UploadedFilesList {
 public:
  // The count arrives separately from the uploads so that a list can misreport itself: two uploads
  // with a list_count of 5 give a chain of two entries and a count_ of 5.
  List(const std::vector<Upload>& uploads, std::uint32_t count) {
    entries_.reserve(uploads.size());
    for (const Upload& upload : uploads) {
      auto entry = std::make_unique<UploadedFileEntry>(UploadedFileEntry{
          zr::tav::WideStringBase(upload.path.c_str()), zr::tav::WideStringBase(upload.name.c_str()),
          zr::tav::WideStringBase(upload.field.c_str()), upload.number, nullptr});
      // The link is set before the new entry is moved into the vector, because entry is null after
      // the move. Growing the vector moves only the owning pointers, so the linked addresses stay
      // valid.
      if (!entries_.empty()) {
        entries_.back()->next = entry.get();
      }
      entries_.push_back(std::move(entry));
    }
    first_ = entries_.empty() ? nullptr : entries_.front().get();
    count_ = count;
  }
  ~List() = default;

 private:
  std::vector<std::unique_ptr<UploadedFileEntry>> entries_;
};

Host& Host::Instance() {
  static Host host;
  return host;
}

// Clearing lists_ destroys lists that were never released, so pointers to them or to their entries
// must not be used after this.
void Host::Reset() {
  variables.clear();
  form_fields.clear();
  body.reset();
  has_list = false;
  list_result = kHostOk;
  uploads.clear();
  list_count.reset();
  write_result = kHostOk;
  flush_result = kHostOk;
  mime_result = kHostOk;
  record_calls = true;
  output.clear();
  flushed.clear();
  mime_type.clear();
  headers.clear();
  calls.clear();
  lists_handed_out = 0;
  lists_released = 0;
  lists_.clear();
}

std::vector<std::string> Host::CallTexts() const {
  std::vector<std::string> texts;
  for (const Call& call : calls) {
    // rfind with position 0 is a prefix test. GetFirst, WriteOutput(data, 3), WriteOutput(data,
    // 5), FlushOutput becomes GetFirst, WriteOutput, FlushOutput; a write that follows some other
    // call starts a new entry.
    const bool write = call.text.rfind("WriteOutput", 0) == 0;
    if (write && !texts.empty() && texts.back() == "WriteOutput") {
      continue;
    }
    texts.push_back(write ? "WriteOutput" : call.text);
  }
  return texts;
}

// With no recorded calls this is true, which is also the result when record_calls was off
// throughout.
bool Host::AllCallsFor(std::int32_t request) const {
  return std::all_of(calls.begin(), calls.end(),
                     [request](const Call& call) {
                       return call.request == kNoRequest || call.request == request;
                     });
}

void Host::Record(std::int32_t request, std::string text) {
  if (record_calls) {
    calls.push_back(Call{request, std::move(text)});
  }
}

// An absent item returns before length is touched. Otherwise length must be valid: a size query
// only writes it, while a read takes the buffer's capacity from it and then overwrites it.
std::int32_t Host::ReadItem(const Item* item, char* buffer, std::uint32_t* length) {
  if (item == nullptr) {
    return kHostItemAbsent;
  }
  const std::uint32_t full = static_cast<std::uint32_t>(item->data.size() + 1);
  if (buffer == nullptr) {
    *length = item->size.value_or(full);
    return item->size_result;
  }
  // With "abc", full is 4: a capacity of 10 copies all four bytes, while a capacity of 2 copies
  // "ab" without a zero and still returns read_result. The delivered override changes only the
  // reported length, not the bytes copied.
  const std::uint32_t copied = std::min(*length, full);
  std::memcpy(buffer, item->data.c_str(), copied);
  *length = item->delivered.value_or(copied);
  return item->read_result;
}

std::int32_t Host::HandOutList(UploadedFilesList** list) {
  // The pointer and the status are independent: a list is handed out even when list_result is a
  // failure, and without has_list the caller's pointer keeps its old value.
  if (has_list) {
    lists_.push_back(std::make_unique<List>(
        uploads, list_count.value_or(static_cast<std::uint32_t>(uploads.size()))));
    *list = lists_.back().get();
    ++lists_handed_out;
  }
  return list_result;
}

void Host::ReleaseList(UploadedFilesList* list) {
  // Counted before the search, so a pointer that matches no live list still raises the count.
  ++lists_released;
  for (auto it = lists_.begin(); it != lists_.end(); ++it) {
    if (it->get() == list) {
      // Freed at once, so a use after the release shows under the sanitizer.
      lists_.erase(it);
      return;
    }
  }
}

namespace {

// A size query reads as "ReadFormData(name, size)" and a read with a 64-byte buffer as
// "ReadFormData(name, 64)". It must run before ReadItem, which replaces the capacity in length.
std::string Describe(const char* function, const char* name, const char* buffer,
                     const std::uint32_t* length) {
  std::string text = function;
  text += "(";
  if (name != nullptr) {
    text += name;
    text += ", ";
  }
  text += buffer == nullptr ? "size" : std::to_string(*length);
  text += ")";
  return text;
}

// The result points into the map, so it holds only while that entry stays in place. Null for an
// unknown name becomes kHostItemAbsent in ReadItem.
const Item* Find(const std::map<std::string, Item>& items, const char* name) {
  const auto found = items.find(name);
  return found == items.end() ? nullptr : &found->second;
}

}  // namespace

}  // namespace fakehost

using fakehost::Host;

UploadedFileEntry* UploadedFilesList::GetFirst() {
  Host::Instance().Record(fakehost::kNoRequest, "GetFirst");
  return first_;
}

void UploadedFilesList::Release() {
  Host::Instance().Record(fakehost::kNoRequest, "Release");
  // This destroys the list when the host still holds it, so nothing may touch the object
  // afterwards.
  Host::Instance().ReleaseList(this);
}

const zr::tav::WideStringBase& RequestContext::GetHandlerName() const {
  Host::Instance().Record(fakehost::kNoRequest, "GetHandlerName");
  // The cast is valid only for a context that really is a fakehost::Context, such as the one Serve
  // builds.
  return static_cast<const fakehost::Context*>(this)->Name();
}

extern "C" {

std::int32_t ReadRequestVariable_C_REST_ZR_KOBA_(std::int32_t request, const char* name,
                                                 char* buffer, std::uint32_t* length) {
  Host& host = Host::Instance();
  host.Record(request, fakehost::Describe("ReadRequestVariable", name, buffer, length));
  return host.ReadItem(fakehost::Find(host.variables, name), buffer, length);
}

std::int32_t ReadPostData_C_REST_ZR_KOBA_(std::int32_t request, char* buffer,
                                          std::uint32_t* length) {
  Host& host = Host::Instance();
  host.Record(request, fakehost::Describe("ReadPostData", nullptr, buffer, length));
  // An unset body is absent, but a body with empty data is present and by default reports size 1
  // for its terminating zero.
  return host.ReadItem(host.body ? &*host.body : nullptr, buffer, length);
}

std::int32_t ReadFormData_C_REST_ZR_KOBA_(std::int32_t request, const char* name, char* buffer,
                                          std::uint32_t* length) {
  Host& host = Host::Instance();
  host.Record(request, fakehost::Describe("ReadFormData", name, buffer, length));
  return host.ReadItem(fakehost::Find(host.form_fields, name), buffer, length);
}

std::int32_t ReadUploadedFilesList_C_REST_ZR_KOBA_(std::int32_t request,
                                                   UploadedFilesList** list) {
  Host& host = Host::Instance();
  host.Record(request, "ReadUploadedFilesList");
  return host.HandOutList(list);
}

std::int32_t WriteOutput_C_REST_ZR_KOBA_(std::int32_t request, const void* data,
                                         std::uint32_t length) {
  Host& host = Host::Instance();
  // Record makes the same check; testing it here as well avoids building the text for every write
  // when recording is off.
  if (host.record_calls) {
    host.Record(request, "WriteOutput(" + std::string(data == nullptr ? "null" : "data") + ", " +
                             std::to_string(length) + ")");
  }
  // Bytes are captured even when write_result is a failure. A null pointer adds nothing but still
  // gets write_result.
  if (data != nullptr) {
    host.output.append(static_cast<const char*>(data), length);
  }
  return host.write_result;
}

std::int32_t FlushOutput_ZR_KOBA_(std::int32_t request) {
  Host& host = Host::Instance();
  host.Record(request, "FlushOutput");
  // This copies the whole output so far, not just the part since the previous flush, and does so
  // whatever flush_result says.
  host.flushed = host.output;
  return host.flush_result;
}

std::int32_t SetHTTPResponseMimeType_C_REST_ZR_KOBA_(std::int32_t request, const char* mime_type) {
  Host& host = Host::Instance();
  host.Record(request, std::string("SetHTTPResponseMimeType(") + mime_type + ")");
  host.mime_type = mime_type;
  return host.mime_result;
}

std::int32_t SetHTTPHeader_C_REST_ZR_KOBA_(std::int32_t request, const char* name, const char* value) {
  Host& host = Host::Instance();
  host.Record(request, std::string("SetHTTPHeader(") + name + ")");
  // Repeated names are kept as separate entries. The value appears only here, since the recorded
  // call shows just the name.
  host.headers.emplace_back(name, value);
  return kHostOk;
}

std::int32_t SetHTTPRedirect_C_REST_ZR_KOBA_(std::int32_t request, const char*) {
  Host::Instance().Record(request, "SetHTTPRedirect");
  return kHostOk;
}

std::int32_t SetHTTPResponseCode_ZR_KOBA_(std::int32_t request, std::int32_t code) {
  Host::Instance().Record(request, "SetHTTPResponseCode(" + std::to_string(code) + ")");
  return kHostOk;
}

std::int32_t ReadAllFormData_C_REST_ZR_KOBA_(std::int32_t request, char*, std::uint32_t*) {
  Host::Instance().Record(request, "ReadAllFormData");
  // The answer is fixed whatever form_fields holds, and neither the buffer nor the length is
  // touched.
  return kHostItemAbsent;
}

std::int32_t ReadAllRequestVariables_C_REST_ZR_KOBA_(std::int32_t request, char*,
                                                     std::uint32_t*) {
  Host::Instance().Record(request, "ReadAllRequestVariables");
  return kHostItemAbsent;
}

}  // extern "C"
