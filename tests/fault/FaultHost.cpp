// The host: the request being served, its host functions and the capture
// of what the plug-in did with them.

#include "tests/fault/FaultPlatform.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "http/HostInterface.h"
#include "tests/support/MemoryStreams.h"
#include "xml/XMLReader.h"

namespace fault {
namespace {

// Borrowed pointers to the request in progress. Serve sets them before the plug-in runs and nulls
// them afterwards, so the host functions below work only in between.
const tRequest* g_request = nullptr;
tCapture* g_capture = nullptr;
tStoreCapture* g_store = nullptr;
// Serve resets this to 0 and HostCall increments before comparing, so the first call is number 1
// and a fail_call of 0 matches none.
int g_call_number = 0;

// Counts the call and tells whether it is the one to fail.
bool HostCall(const char* name) {
  // Recording allocates. Without the quiet scope those allocations would use up the countdown and
  // shift which plug-in allocation fails.
  tQuiet quiet;
  g_capture->calls.push_back(name);
  if (++g_call_number == g_request->fail_call) {
    g_capture->failed_call = name;
    return true;
  }
  return false;
}

// Works in two steps: a null buffer asks for the size, terminator included, and a second call
// copies. An absent text leaves length untouched.
std::int32_t ReadText(const std::string* text, char* buffer, std::uint32_t* length) {
  if (text == nullptr) {
    return kHostItemAbsent;
  }
  const auto full = static_cast<std::uint32_t>(text->size() + 1);
  if (buffer == nullptr) {
    *length = full;
    return kHostOk;
  }
  // For "abc" full is 4. A length of 4 or more copies the text with its terminator; a length of 2
  // copies "ab" without one and still reports kHostOk.
  const std::uint32_t copied = *length < full ? *length : full;
  std::memcpy(buffer, text->c_str(), copied);
  *length = copied;
  return kHostOk;
}

class tList final : public UploadedFilesList {
 public:
  explicit tList(const std::vector<tUpload>& uploads) {
    entries_.reserve(uploads.size());
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      // Each entry has its own heap block, so the raw next pointers and first_ stay valid wherever
      // the vector keeps its elements.
      entries_.push_back(std::make_unique<UploadedFileEntry>(UploadedFileEntry{
          zr::tav::WideStringBase(uploads[i].path.c_str()),
          zr::tav::WideStringBase(uploads[i].name.c_str()), zr::tav::WideStringBase(L"file"),
          static_cast<std::uint32_t>(i), nullptr}));
      // The link is made once the successor exists: with two uploads, entry 0 gets its next at i =
      // 1 and entry 1 keeps nullptr.
      if (i != 0) {
        entries_[i - 1]->next = entries_[i].get();
      }
    }
    first_ = entries_.empty() ? nullptr : entries_.front().get();
    count_ = static_cast<std::uint32_t>(entries_.size());
  }
  ~tList() = default;

 private:
  std::vector<std::unique_ptr<UploadedFileEntry>> entries_;
};

// Owns the list handed to the plug-in, one at a time: reading the list again destroys the earlier
// one. Release or the end of Serve frees it.
std::unique_ptr<tList> g_list;

class tContext final : public RequestContext {
 public:
  explicit tContext(const std::wstring& name) : name_(name.c_str()) {}
  const zr::tav::WideStringBase& Name() const { return name_; }

 private:
  zr::tav::WideStringBase name_;
};

// The result points into the request's map, so nothing is copied or allocated. A missing key gives
// null, which ReadText turns into kHostItemAbsent.
const std::string* Find(const std::map<std::string, std::string>& items, const char* name) {
  const auto found = items.find(name);
  return found == items.end() ? nullptr : &found->second;
}

}  // namespace

// Lets the store record into the capture passed to Serve. It dereferences g_store, so it may be
// called only while Serve is running the plug-in.
tStoreCapture& StoreCapture() { return *g_store; }

tAnswer ReadAnswer(const tCapture& capture) {
  tAnswer answer;
  answer.answered = !capture.output.empty();
  answer.text_xml = capture.mime_type == "text/xml";
  if (answer.answered) {
    zr::certificateManagement::testing::tMemoryInputStream in(capture.output);
    zr::certificateManagement::tXMLDocument document("1.0", "UTF-8");
    zr::tav::String status;
    // Both the parse and the status attribute are required: XML that parses but has no status on
    // its root is reported as not well formed, and answer.status is left as it was.
    answer.well_formed = zr::certificateManagement::ReadXMLDocument(in, document) == 0 &&
                         document.GetRoot().GetAttribute("status", status);
    if (answer.well_formed) {
      answer.status = std::strtol(status.CStr(), nullptr, 10);
    }
  }
  return answer;
}

tCapture Serve(const tRequest& request, tStoreCapture& store, tRun run) {
  tCapture capture;
  std::unique_ptr<tContext> context;
  {
    // The harness's buffers and the context are made quietly. The scope closes before run, so the
    // plug-in's own allocations are counted.
    tQuiet quiet;
    capture.calls.reserve(256);
    capture.output.reserve(64 * 1024);
    store.calls.reserve(16);
    context = std::make_unique<tContext>(request.handler_name);
  }
  g_request = &request;
  g_capture = &capture;
  g_store = &store;
  g_call_number = 0;
  run(context.get(), 41);
  tQuiet quiet;
  context.reset();
  // Frees a list the plug-in did not release. Such a case still shows, as lists_handed_out is then
  // larger than lists_released.
  g_list.reset();
  g_request = nullptr;
  // capture is a local of this function, so the global pointer must not outlive the call.
  g_capture = nullptr;
  g_store = nullptr;
  return capture;
}

}  // namespace fault

using fault::HostCall;

UploadedFileEntry* UploadedFilesList::GetFirst() {
  // There is no error result here, so a fail_call that lands on this call is noted in failed_call
  // and the entry is returned all the same.
  HostCall("GetFirst");
  return first_;
}

void UploadedFilesList::Release() {
  HostCall("Release");
  fault::tQuiet quiet;
  ++fault::g_capture->lists_released;
  if (fault::g_list.get() == this) {
    // Destroys this very object, so no member may be touched after it.
    fault::g_list.reset();
  }
}

const zr::tav::WideStringBase& RequestContext::GetHandlerName() const {
  HostCall("GetHandlerName");
  // The cast holds because the context Serve passes to run is a tContext.
  return static_cast<const fault::tContext*>(this)->Name();
}

extern "C" {

std::int32_t ReadRequestVariable_C_REST_ZR_KOBA_(std::int32_t, const char* name, char* buffer,
                                                 std::uint32_t* length) {
  // The size query and the copy are separate host calls, so fail_call can hit either one. On
  // failure buffer and length stay untouched.
  if (HostCall("ReadRequestVariable")) return fault::g_request->fail_result;
  const bool known = std::strcmp(name, "REMOTE_ADDR") == 0;
  return fault::ReadText(known ? &fault::g_request->remote_address : nullptr, buffer, length);
}

std::int32_t ReadPostData_C_REST_ZR_KOBA_(std::int32_t, char* buffer, std::uint32_t* length) {
  if (HostCall("ReadPostData")) return fault::g_request->fail_result;
  const auto& body = fault::g_request->body;
  // An unset body is absent, while a body that is set but empty gives a size of 1 for the
  // terminator.
  return fault::ReadText(body ? &*body : nullptr, buffer, length);
}

std::int32_t ReadFormData_C_REST_ZR_KOBA_(std::int32_t, const char* name, char* buffer,
                                          std::uint32_t* length) {
  if (HostCall("ReadFormData")) return fault::g_request->fail_result;
  return fault::ReadText(fault::Find(fault::g_request->form_fields, name), buffer, length);
}

std::int32_t ReadUploadedFilesList_C_REST_ZR_KOBA_(std::int32_t, UploadedFilesList** list) {
  if (HostCall("ReadUploadedFilesList")) return fault::g_request->fail_result;
  if (!fault::g_request->has_list) {
    // Succeeds without writing *list, so the caller sees whatever it stored there beforehand.
    return kHostOk;
  }
  fault::tQuiet quiet;
  fault::g_list = std::make_unique<fault::tList>(fault::g_request->uploads);
  ++fault::g_capture->lists_handed_out;
  *list = fault::g_list.get();
  return kHostOk;
}

std::int32_t WriteOutput_C_REST_ZR_KOBA_(std::int32_t, const void* data, std::uint32_t length) {
  if (HostCall("WriteOutput")) return fault::g_request->fail_result;
  fault::tQuiet quiet;
  // Successive writes are joined in call order, and the explicit length lets the data contain zero
  // bytes.
  fault::g_capture->output.append(static_cast<const char*>(data), length);
  return kHostOk;
}

std::int32_t FlushOutput_ZR_KOBA_(std::int32_t) {
  if (HostCall("FlushOutput")) return fault::g_request->fail_result;
  ++fault::g_capture->flushes;
  return kHostOk;
}

std::int32_t SetHTTPResponseMimeType_C_REST_ZR_KOBA_(std::int32_t, const char* mime_type) {
  if (HostCall("SetHTTPResponseMimeType")) return fault::g_request->fail_result;
  fault::tQuiet quiet;
  fault::g_capture->mime_type = mime_type;
  return kHostOk;
}

std::int32_t SetHTTPHeader_C_REST_ZR_KOBA_(std::int32_t, const char* name, const char* value) {
  if (HostCall("SetHTTPHeader")) return fault::g_request->fail_result;
  fault::tQuiet quiet;
  fault::g_capture->headers.push_back(std::string(name) + ": " + value);
  return kHostOk;
}

// Offered by every host; neither plug-in calls them.
std::int32_t SetHTTPRedirect_C_REST_ZR_KOBA_(std::int32_t, const char*) {
  HostCall("SetHTTPRedirect");
  return kHostOk;
}
std::int32_t SetHTTPResponseCode_ZR_KOBA_(std::int32_t, std::int32_t) {
  HostCall("SetHTTPResponseCode");
  return kHostOk;
}
std::int32_t ReadAllFormData_C_REST_ZR_KOBA_(std::int32_t, char*, std::uint32_t*) {
  HostCall("ReadAllFormData");
  return kHostItemAbsent;
}
std::int32_t ReadAllRequestVariables_C_REST_ZR_KOBA_(std::int32_t, char*, std::uint32_t*) {
  HostCall("ReadAllRequestVariables");
  return kHostItemAbsent;
}

}  // extern "C"
