/*
 * Runs the certificate plug-in against a simulated host and an in-memory store while one chosen
 * allocation or host call fails. Serve publishes the request and the captures through file-level
 * pointers and calls certmgtRun; the plug-in then calls back into the extern "C" functions, which
 * read the request and record what was done. Beneath them, the replaced operator new and the
 * library hook share one per-thread countdown set by Arm. tQuiet scopes keep the harness's
 * bookkeeping out of that countdown. ReadAnswer interprets the captured output after Serve has
 * returned.
 */
#include "tests/fault/FaultPlatform.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "handlers/CertificateRepo.h"
#include "http/HostInterface.h"
#include "service/EntryPoints.h"
#include "tav/Allocation.h"
#include "tav/Guid.h"
#include "tests/support/MemoryStreams.h"
#include "xml/XMLReader.h"

namespace fault {
namespace {

// Per thread, so a sanitizer's or the test framework's threads are not counted.
thread_local bool t_quiet = false;
// Allocations left up to and including the one to fail. It reaches 0 at the failure, which also
// disarms it, so one Arm causes at most one failure.
thread_local std::uint64_t t_countdown = 0;  // 0: disarmed
// Runs even while disarmed. Serving a request after Arm(0) therefore gives the number of
// allocations, which is the range of n worth trying.
thread_local std::uint64_t t_counted = 0;
// Cleared by Arm but not by Disarm, so Failed can still be asked after disarming.
thread_local bool t_failed = false;
// Shared by all threads, unlike the counters above, because a block may be freed on another thread
// than the one that allocated it.
std::atomic<std::int64_t> g_live{0};

// True when this allocation is the one to fail.
bool CountAndDecide() {
  // A quiet allocation is neither counted nor failed, so the numbering of the others does not
  // depend on the harness.
  if (t_quiet) {
    return false;
  }
  ++t_counted;
  // Tested before the decrement, since an unsigned 0 would wrap to a huge countdown.
  if (t_countdown == 0) {
    return false;
  }
  // After Arm(2) the first allocation takes the countdown to 1 and succeeds, the second takes it
  // to 0 and fails, and the third finds it at 0 and succeeds.
  if (--t_countdown == 0) {
    t_failed = true;
    return true;
  }
  return false;
}

// Puts the library's allocations in the same sequence as those of operator new. The size plays no
// part in the decision.
bool LibraryHook(std::size_t) { return CountAndDecide(); }

// Returns null both for an injected failure and when malloc fails; the operators below turn that
// into an exception or pass the null on.
void* Allocate(std::size_t size) {
  if (CountAndDecide()) {
    return nullptr;
  }
  // malloc(0) may return null, which would look like a failure here, whereas operator new must
  // return a real pointer for size 0.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) {
    // Relaxed order is enough because the counter guards no other data. Quiet blocks are counted
    // too, so a comparison must use the difference between two readings.
    g_live.fetch_add(1, std::memory_order_relaxed);
  }
  return block;
}

// Out of line, so the compiler does not pair free() with operator new.
[[gnu::noinline]] void Release(void* block) {
  // Deleting null is legal and must not lower the count. The quiet flag is not consulted, so a
  // block allocated quietly and freed outside the scope still balances.
  if (block != nullptr) {
    g_live.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);
  }
}

}  // namespace

// Fails the n-th non-quiet allocation of the calling thread from here on; n = 0 only counts. The
// library hook is installed here and stays installed after Disarm.
void Arm(std::uint64_t n) {
  zr::tav::testing::SetAllocationFailureHook(&LibraryHook);
  t_countdown = n;
  t_counted = 0;
  t_failed = false;
}

void Disarm() {
  t_countdown = 0;
  // Counted returns 0 from here on until more allocations follow, so it has to be read before
  // disarming.
  t_counted = 0;
}

std::uint64_t Counted() { return t_counted; }
bool Failed() { return t_failed; }
std::int64_t LiveBlocks() { return g_live.load(std::memory_order_relaxed); }

// Saves the earlier state instead of assuming false, so scopes can nest: when HostCall's inner
// scope ends inside a quiet caller, the caller stays quiet.
tQuiet::tQuiet() : previous_(t_quiet) { t_quiet = true; }
tQuiet::~tQuiet() { t_quiet = previous_; }

}  // namespace fault

// Replaces the operator for the whole program. An injected failure therefore reaches the plug-in
// as the same std::bad_alloc as real exhaustion.
void* operator new(std::size_t size) {
  void* block = fault::Allocate(size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}
// Goes through the scalar form, so an array is counted once and throws in the same way.
void* operator new[](std::size_t size) { return ::operator new(size); }
// This form reports failure by returning null and must not throw, so it calls Allocate directly.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return fault::Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return fault::Allocate(size);
}
// All the delete forms must be replaced together with new, as the blocks come from malloc and have
// to go back through free with the live count lowered.
void operator delete(void* block) noexcept { fault::Release(block); }
void operator delete[](void* block) noexcept { fault::Release(block); }
void operator delete(void* block, std::size_t) noexcept { fault::Release(block); }
void operator delete[](void* block, std::size_t) noexcept { fault::Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { fault::Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { fault::Release(block); }

// ---------------------------------------------------------------------------
// The host and the store, over the state of the request being served.

namespace fault {
namespace {

using zr::certificateManagement::iCertificate;
using zr::certificateManagement::iCertificateName;
using zr::certificateManagement::iCertificateRepo;

// Set by Serve for the length of one run. HostCall dereferences the first two without a check, so
// no host function may be called outside that time.
const tRequest* g_request = nullptr;
tCapture* g_capture = nullptr;
tStoreCapture* g_store = nullptr;
int g_call_number = 0;

// Counts the call and tells whether it is the one to fail.
bool HostCall(const char* name) {
  tQuiet quiet;
  g_capture->calls.push_back(name);
  // Matches by position: a fail_call of 3 fails the third host call, whichever it is, and later
  // calls succeed again. The name is stored so that a test can tell which one it was.
  if (++g_call_number == g_request->fail_call) {
    g_capture->failed_call = name;
    return true;
  }
  return false;
}

std::int32_t ReadText(const std::string* text, char* buffer, std::uint32_t* length) {
  if (text == nullptr) {
    return kHostItemAbsent;
  }
  // The terminator is included, so an empty text has size 1 and can be told from an absent one.
  const auto full = static_cast<std::uint32_t>(text->size() + 1);
  if (buffer == nullptr) {
    *length = full;
    return kHostOk;
  }
  // Never copies more than the caller's length. A shorter buffer gets a cut text without a
  // terminator, and length reports the bytes copied.
  const std::uint32_t copied = *length < full ? *length : full;
  std::memcpy(buffer, text->c_str(), copied);
  *length = copied;
  return kHostOk;
}

class tName final : public iCertificateName {
 public:
  explicit tName(const char* common_name) : common_name_(common_name) {}
  zr::tav::String GetCommonName() const override { return Text(common_name_); }
  zr::tav::String GetCountry() const override { return Text("DE"); }
  zr::tav::String GetStateOrProvince() const override { return Text(""); }
  zr::tav::String GetLocality() const override { return Text("K\xc3\xb6ln"); }
  zr::tav::String GetOrganization() const override { return Text("A & B <Trust>"); }
  zr::tav::String GetOrganizationalUnit() const override { return Text("Roots"); }

  // Shared by both names and by tCertificate's text getters, so that strings made by the store do
  // not move the countdown.
  static zr::tav::String Text(const char* text) {
    tQuiet quiet;
    return zr::tav::String(text);
  }

 private:
  const char* common_name_;
};

class tCertificate final : public iCertificate {
 public:
  tCertificate(const zr::tav::Guid& id, const char* common_name)
      : id_(id), subject_(common_name), issuer_("Issuer") {}
  zr::tav::Guid GetCertificateId() const override { return id_; }
  std::int32_t GetCertificateType() const override { return 1; }
  zr::tav::String GetNotBefore() const override { return tName::Text("2026-01-01T00:00:00Z"); }
  zr::tav::String GetNotAfter() const override { return tName::Text("2027-01-01T00:00:00Z"); }
  std::int32_t GetCertificateVersion() const override { return 3; }
  zr::tav::ByteArray GetSerialNumber() const override {
    tQuiet quiet;
    zr::tav::ByteArray serial;
    serial.Append(0x01);
    serial.Append(0xAB);
    return serial;
  }
  zr::tav::String GetSignatureType() const override {
    return tName::Text("sha256WithRSAEncryption");
  }
  const iCertificateName& GetIssuerName() const override { return issuer_; }
  const iCertificateName& GetSubjectName() const override { return subject_; }

 private:
  zr::tav::Guid id_;
  tName subject_;
  tName issuer_;
};

// Owns the certificates and reports its life and its calls to the store capture. Its contents are
// fixed at construction; the Add and Remove methods only record and answer 0.
class tRepository final : public iCertificateRepo {
 public:
  tRepository() {
    tQuiet quiet;
    // The identifier text is widened step by step until it fits the Guid constructor. It is the
    // same text the removal request carries.
    certificates_.push_back(std::make_unique<tCertificate>(
        zr::tav::Guid(zr::tav::WideStringBase(zr::tav::String(kStoredId))), "First"));
    certificates_.push_back(std::make_unique<tCertificate>(zr::tav::Guid(), "Second"));
    for (const auto& certificate : certificates_) {
      pointers_.push_back(certificate.get());
    }
    ++g_store->repositories_created;
  }
  ~tRepository() override {
    tQuiet quiet;
    // Needs g_store, which Serve nulls at its end, so the plug-in has to delete the repository
    // before certmgtRun returns.
    ++g_store->repositories_deleted;
    certificates_.clear();
    pointers_.clear();
  }
  void OpenCertificateList() override { Record("OpenCertificateList"); }
  void CloseCertificateList() override { Record("CloseCertificateList"); }
  std::int32_t AddCertificate(const zr::tav::String& path, zr::tav::Guid& id) override {
    Record(std::string("AddCertificate ") + path.CStr());
    // Each successful add reports this one identifier, so a test can expect a known value in the
    // answer.
    id = zr::tav::Guid(zr::tav::WideStringBase(zr::tav::String(kStoredId)));
    return 0;
  }
  std::int32_t AddCertificateWithKey(const zr::tav::String& path, const zr::tav::String& key,
                                     const zr::tav::String& password,
                                     zr::tav::Guid& id) override {
    Record(std::string("AddCertificateWithKey ") + path.CStr() + " " + key.CStr() + " " +
           password.CStr());
    id = zr::tav::Guid(zr::tav::WideStringBase(zr::tav::String(kStoredId)));
    return 0;
  }
  std::int32_t RemoveCertificate(const zr::tav::Guid&) override {
    Record("RemoveCertificate");
    return 0;
  }
  iCertificate* const* CertificatesBegin() override { return pointers_.data(); }
  // One past the last pointer; an equal begin and end would mean an empty list.
  iCertificate* const* CertificatesEnd() override { return pointers_.data() + pointers_.size(); }

 private:
  static void Record(const std::string& call) {
    tQuiet quiet;
    g_store->calls.push_back(call);
  }

  // Owns the objects that pointers_ refers to, so the two must change together.
  std::vector<std::unique_ptr<tCertificate>> certificates_;
  std::vector<iCertificate*> pointers_;
};

class tList final : public UploadedFilesList {
 public:
  explicit tList(const std::vector<tUpload>& uploads) {
    entries_.reserve(uploads.size());
    for (std::size_t i = 0; i < uploads.size(); ++i) {
      // The index serves as the entry's number: the first upload gets 0. Every entry has the fixed
      // third text L"file".
      entries_.push_back(std::make_unique<UploadedFileEntry>(UploadedFileEntry{
          zr::tav::WideStringBase(uploads[i].path.c_str()),
          zr::tav::WideStringBase(uploads[i].name.c_str()), zr::tav::WideStringBase(L"file"),
          static_cast<std::uint32_t>(i), nullptr}));
      if (i != 0) {
        entries_[i - 1]->next = entries_[i].get();
      }
    }
    // A request can have a list without uploads. It is then handed out with a null first_ and a
    // count of 0, unlike a request with has_list unset, which gets no list at all.
    first_ = entries_.empty() ? nullptr : entries_.front().get();
    count_ = static_cast<std::uint32_t>(entries_.size());
  }
  // Runs because g_list holds a tList and not the base type, and it frees the entries with the
  // list.
  ~tList() = default;

 private:
  std::vector<std::unique_ptr<UploadedFileEntry>> entries_;
};

std::unique_ptr<tList> g_list;

// Carries the handler name behind the host's opaque context type; RequestContext::GetHandlerName
// casts back to it.
class tContext final : public RequestContext {
 public:
  explicit tContext(const std::wstring& name) : name_(name.c_str()) {}
  const zr::tav::WideStringBase& Name() const { return name_; }

 private:
  zr::tav::WideStringBase name_;
};

const std::string* Find(const std::map<std::string, std::string>& items, const char* name) {
  const auto found = items.find(name);
  return found == items.end() ? nullptr : &found->second;
}

}  // namespace

namespace {

tRequest Routed(const wchar_t* handler_name) {
  tRequest request;
  request.handler_name = handler_name;
  return request;
}

}  // namespace

// Each case goes down a different path: reading without input, a posted body, a body with a bad
// identifier, form data with files, and a name that should match no handler.
std::vector<tNamedRequest> RequestCases() {
  std::vector<tNamedRequest> cases;
  cases.push_back({"listing", Routed(L"certificateGetInfo")});
  tRequest removal = Routed(L"certificatePostRemove");
  removal.body = std::string("<remove certID=\"") + kStoredId + "\"/>";
  cases.push_back({"removal", removal});
  tRequest bad_id = Routed(L"certificatePostRemove");
  bad_id.body = "<remove certID=\"{not-a-guid}\"/>";
  cases.push_back({"removal of a malformed identifier", bad_id});
  tRequest upload = Routed(L"certificateUploadCertificate");
  // The upload's XML travels in a form field, not in the body, which stays unset. Its certfile and
  // keyfile values match the names of the uploads below.
  upload.form_fields["request"] =
      "<upload certfile=\"cert\"><private keyfile=\"key\" password=\"pw\"/></upload>";
  upload.has_list = true;
  upload.uploads = {{L"/spool/1", L"key"}, {L"/spool/2", L"cert"}};
  cases.push_back({"upload with key", upload});
  tRequest unknown = Routed(L"certificateGetInfoX");
  unknown.body = "<foo a=\"1\"><b/></foo>";
  cases.push_back({"unknown handler", unknown});
  return cases;
}

// Opens no quiet scope, so its parsing uses up the countdown if a fault is still armed on a thread
// that is not quiet.
tAnswer ReadAnswer(const tCapture& capture) {
  tAnswer answer;
  answer.answered = !capture.output.empty();
  answer.text_xml = capture.mime_type == "text/xml";
  if (answer.answered) {
    zr::certificateManagement::testing::tMemoryInputStream in(capture.output);
    zr::certificateManagement::tXMLDocument document("1.0", "UTF-8");
    zr::tav::String status;
    // The attribute is read only if the parse returned 0, as && stops at the first false operand.
    answer.well_formed = zr::certificateManagement::ReadXMLDocument(in, document) == 0 &&
                         document.GetRoot().GetAttribute("status", status);
    if (answer.well_formed) {
      // Base 10 is fixed, and text without leading digits gives 0.
      answer.status = std::strtol(status.CStr(), nullptr, 10);
    }
  }
  return answer;
}

tCapture Serve(const tRequest& request, tStoreCapture& store) {
  tCapture capture;
  std::unique_ptr<tContext> context;
  {
    tQuiet quiet;
    capture.calls.reserve(256);
    capture.output.reserve(64 * 1024);
    store.calls.reserve(16);
    // Held here for the whole run; the plug-in gets only a plain pointer and must not keep it.
    context = std::make_unique<tContext>(request.handler_name);
  }
  g_request = &request;
  g_capture = &capture;
  g_store = &store;
  g_call_number = 0;
  // Everything the plug-in allocates in here outside a quiet scope is counted, including on its
  // error paths.
  certmgtRun(context.get(), 41);
  tQuiet quiet;
  context.reset();
  // Taking back an unreleased list keeps it out of the live block count and away from the next
  // request. The missing release remains visible in the capture's two list counters.
  g_list.reset();
  g_request = nullptr;
  g_capture = nullptr;
  g_store = nullptr;
  return capture;
}

}  // namespace fault

using fault::HostCall;

UploadedFileEntry* UploadedFilesList::GetFirst() {
  HostCall("GetFirst");
  return first_;
}

void UploadedFilesList::Release() {
  HostCall("Release");
  fault::tQuiet quiet;
  // Counted before the identity check, so each call to Release shows in the capture.
  ++fault::g_capture->lists_released;
  if (fault::g_list.get() == this) {
    fault::g_list.reset();
  }
}

const zr::tav::WideStringBase& RequestContext::GetHandlerName() const {
  HostCall("GetHandlerName");
  return static_cast<const fault::tContext*>(this)->Name();
}

extern "C" {

std::int32_t ReadRequestVariable_C_REST_ZR_KOBA_(std::int32_t, const char* name, char* buffer,
                                                 std::uint32_t* length) {
  // The call is recorded before its outcome is decided, so a failed call appears in calls too.
  if (HostCall("ReadRequestVariable")) return fault::g_request->fail_result;
  // Only this one variable exists; any other name is answered with kHostItemAbsent.
  const bool known = std::strcmp(name, "REMOTE_ADDR") == 0;
  return fault::ReadText(known ? &fault::g_request->remote_address : nullptr, buffer, length);
}

std::int32_t ReadPostData_C_REST_ZR_KOBA_(std::int32_t, char* buffer, std::uint32_t* length) {
  if (HostCall("ReadPostData")) return fault::g_request->fail_result;
  const auto& body = fault::g_request->body;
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
    // No list was sent: the result is still success and *list keeps the caller's value.
    return kHostOk;
  }
  fault::tQuiet quiet;
  // Made quietly, so the list's blocks do not count as the plug-in's allocations. g_list keeps
  // ownership, and the plug-in gives the list back through Release instead of deleting it.
  fault::g_list = std::make_unique<fault::tList>(fault::g_request->uploads);
  ++fault::g_capture->lists_handed_out;
  *list = fault::g_list.get();
  return kHostOk;
}

std::int32_t WriteOutput_C_REST_ZR_KOBA_(std::int32_t, const void* data, std::uint32_t length) {
  if (HostCall("WriteOutput")) return fault::g_request->fail_result;
  fault::tQuiet quiet;
  // Quiet because growing the captured output is the harness's work, however much the plug-in
  // writes.
  fault::g_capture->output.append(static_cast<const char*>(data), length);
  return kHostOk;
}

std::int32_t FlushOutput_ZR_KOBA_(std::int32_t) {
  if (HostCall("FlushOutput")) return fault::g_request->fail_result;
  // Needs no quiet scope, as raising a counter allocates nothing.
  ++fault::g_capture->flushes;
  return kHostOk;
}

std::int32_t SetHTTPResponseMimeType_C_REST_ZR_KOBA_(std::int32_t, const char* mime_type) {
  if (HostCall("SetHTTPResponseMimeType")) return fault::g_request->fail_result;
  fault::tQuiet quiet;
  // A later call replaces the earlier type, so ReadAnswer judges the last one set.
  fault::g_capture->mime_type = mime_type;
  return kHostOk;
}

// Offered by every host; the plug-in must not call them.
std::int32_t SetHTTPHeader_C_REST_ZR_KOBA_(std::int32_t, const char*, const char*) {
  // Recording the name is what makes a forbidden call visible to a test; the result of HostCall is
  // ignored.
  HostCall("SetHTTPHeader");
  return kHostOk;
}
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

// Passes ownership to the plug-in. The quiet scope covers the constructor as well, so the store
// can always be created under an armed countdown unless memory really runs out.
std::int32_t GetCertificateRepo(zr::certificateManagement::iCertificateRepo** repo) {
  fault::tQuiet quiet;
  *repo = new fault::tRepository();
  return 0;
}

}  // extern "C"
