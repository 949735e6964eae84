// Whole requests through certmgtRun against the fake host and store, with the
// handler name, body, "request" form field, client address, uploaded files and
// the host's and store's failures all taken from the input. Whatever comes in,
// the plug-in answers with one flushed XML document carrying a status (or,
// for an address it cannot read, nothing), gives back every list and
// repository, and never reports success for work the store did not do.

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "fuzz/FuzzAnswer.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "service/EntryPoints.h"
#include "tav/Exception.h"
#include "tests/support/fakehost/FakeHost.h"
#include "tests/support/fakehost/PluginRun.h"
#include "tests/support/fakestore/FakeStore.h"

namespace {

using zr::certificateManagement::tXMLDocument;

const wchar_t* const kHandlerNames[] = {L"certificateGetInfo", L"certificatePostRemove",
                                        L"certificateUploadCertificate"};
const char* const kRaisingOperations[] = {"OpenCertificateList", "RemoveCertificate",
                                          "AddCertificate",      "AddCertificateWithKey",
                                          "CertificatesBegin",   "GetSerialNumber"};
constexpr const char kStoredId[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";

// Input layout: three flag bytes, then segments separated by zero bytes:
// [handler name when flags0 & 3 == 3], body, "request" field, REMOTE_ADDR,
// then one uploaded file's client name per remaining segment.
using tInput = tSegmentedInput<3>;

void Script(tInput& input, std::wstring& handler_name) {
  fakehost::Host& host = fakehost::Host::Instance();
  fakestore::Store& store = fakestore::Store::Instance();
  host.Reset();
  store.Reset();

  const unsigned pick = input.flags[0] & 3;
  handler_name = pick == 3 ? Widen(input.Next()) : kHandlerNames[pick];

  const std::string body = input.Next();
  if (input.Flag(0, 2)) {
    fakehost::Item item = fakehost::MakeItem(body);
    if (input.Flag(1, 0)) item.size_result = kHostMoreData;
    if (input.Flag(1, 1)) item.read_result = -5;
    if (input.Flag(1, 7)) item.delivered = 0;
    host.body = item;
  }
  const std::string field = input.Next();
  if (input.Flag(0, 7)) {
    fakehost::Item item = fakehost::MakeItem(field);
    if (input.Flag(1, 2)) item.read_result = kHostMoreData;
    host.form_fields["request"] = item;
  }
  const std::string address = input.Next();
  host.variables["REMOTE_ADDR"] = fakehost::MakeItem(input.Flag(0, 6) ? address : "127.0.0.1");

  if (input.Flag(0, 3)) {
    host.has_list = true;
    std::uint32_t number = 0;
    while (input.next < input.segments.size()) {
      fakehost::Upload upload;
      upload.path = L"/nonexistent/spool/upload-" + std::to_wstring(number);
      upload.name = Widen(input.Next());
      upload.field = L"file";
      upload.number = number++;
      host.uploads.push_back(upload);
    }
    if (input.Flag(1, 6)) host.list_count = number + 1;
  }
  if (input.Flag(1, 3)) host.list_result = -7;
  if (input.Flag(1, 4)) host.write_result = -9;
  if (input.Flag(1, 5)) host.flush_result = -11;

  store.has_repository = !input.Flag(0, 4);
  if (input.Flag(0, 5)) {
    store.add_result = -5;
    store.remove_result = -5;
  }
  store.AddCertificate().id = fakestore::GuidFrom(kStoredId);
  store.AddCertificate().subject.common_name = "second & <last>";
  const unsigned raising = input.flags[2] & 7;
  if (raising < 6) {
    store.raise_in = kRaisingOperations[raising];
    switch (input.flags[2] >> 3 & 3) {
      case 0: store.raise = [] { throw std::bad_alloc(); }; break;
      case 1: store.raise = [] { ZR_TAV_RAISE(zr::tav::exception::OutOfRange()); }; break;
      case 2: store.raise = [] { throw 7; }; break;
      default: break;
    }
  }
}

bool Called(const std::string& operation) {
  return fakestore::WasCalled(fakestore::Store::Instance().calls, operation);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) {
    return 0;
  }
  tInput input = tInput::Decode(data, size);
  std::wstring handler_name;
  Script(input, handler_name);
  certmgtInit();
  fakehost::Serve(handler_name.c_str());

  fakehost::Host& host = fakehost::Host::Instance();
  fakestore::Store& store = fakestore::Store::Instance();
  FUZZ_CHECK(store.repositories_deleted == store.repositories_created);
  FUZZ_CHECK(host.lists_released == host.lists_handed_out);
  FUZZ_CHECK(host.AllCallsFor(fakehost::kRequestId));
  if (host.output.empty()) {
    // Only a client address that is not an address stops a request unanswered.
    FUZZ_CHECK(input.Flag(0, 6));
    return 0;
  }
  FUZZ_CHECK(host.flushed == host.output);
  FUZZ_CHECK(host.mime_type == "text/xml");

  tXMLDocument document("1.0", "UTF-8");
  const long status = StatusOfAnswer(host.output, document);

  if (status == 0) {
    // Only an operation that was called can have raised; the certificates'
    // getters are not recorded, but every listing reads the serial numbers.
    const auto raised_in = [&store](const std::string& operation) {
      const bool called = operation == "GetSerialNumber" ? Called("CertificatesBegin")
                                                         : Called(operation);
      return store.raise && store.raise_in == operation && called;
    };
    const std::string root = document.GetRoot().GetName().CStr();
    if (Called("RemoveCertificate")) {
      FUZZ_CHECK(store.remove_result == 0 && !raised_in("RemoveCertificate"));
    } else if (Called("AddCertificate") || Called("AddCertificateWithKey")) {
      FUZZ_CHECK(store.add_result == 0 && root == "uploadResponse");
      FUZZ_CHECK(!raised_in("AddCertificate") && !raised_in("AddCertificateWithKey"));
    } else if (root == "info") {
      FUZZ_CHECK(!store.has_repository);
    } else {
      // A success without a store operation is a listing, and a whole one.
      FUZZ_CHECK(root == "certificates" && Called("CloseCertificateList"));
      FUZZ_CHECK(!raised_in("OpenCertificateList") && !raised_in("CertificatesBegin") &&
                 !raised_in("GetSerialNumber"));
    }
  }
  return 0;
}
