// Whole requests through certinfoRun against the fake host and a fake details
// store, with the handler name, the certID and since parameters, the body,
// the client address, the certificates' texts, their PEM, the history and the
// host's and store's failures all taken from the input. Whatever comes in,
// the details plug-in answers once and whole (or, for an address it cannot
// read, not at all): a PEM download only of the certificate asked for, under
// a file name that is neither markup nor a path, else one flushed XML
// document with a status under the handler's root, never status 0 for a
// store operation that failed, raised or delivered part of its data. Every
// repository goes back.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "certinfo/EntryPoints.h"
#include "fuzz/FuzzAnswer.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "platform/certstore/internal/TextSanitizer.h"
#include "tav/Exception.h"
#include "tests/support/fakehost/FakeHost.h"
#include "tests/support/fakehost/PluginRun.h"
#include "tests/support/fakestore/FakeDetailsStore.h"

namespace {

using zr::certificateManagement::tXMLDocument;
using zr::certstore::tCertificateDetails;
using zr::certstore::tHistoryChange;

enum tHandler { kAllDetails, kDetails, kPem, kHistory, kUnknown };
const char* const kHandlerNames[] = {"certificateGetAllDetails", "certificateGetDetails",
                                     "certificateGetPEM", "certificateGetHistory"};
const char* const kRaisingOperations[] = {"GetDetails", "ForEachDetails", "GetPem", "ReadChanges"};
// The certificates' identifiers, and one no certificate has.
const char* const kIds[] = {"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
                            "{5DCB1616-8ADE-4496-8D70-895D84034A17}",
                            "{00000000-0000-0000-0000-000000000001}"};
const char* const kTimes[] = {"2026-01-01T00:00:00Z", "2026-06-30T12:00:00Z", "2026-12-24T03:10:00Z"};

// Input layout: four flag bytes, then segments separated by zero bytes:
// [handler name when flags0 & 7 >= 4], [certID when flags3 >> 4 == 3],
// since, body, REMOTE_ADDR, the PEM text, then per certificate its common
// name, organisation and an alternative name, then the changes' "who".
using tInput = tSegmentedInput<4>;

// The handler a name selects: names compare ignoring ASCII case.
tHandler Selected(const std::string& name) {
  for (int h = kAllDetails; h < kUnknown; ++h) {
    const std::string wanted = kHandlerNames[h];
    bool same = name.size() == wanted.size();
    for (std::size_t i = 0; same && i < name.size(); ++i) {
      const auto c = static_cast<unsigned char>(name[i]);
      same = c < 0x80 && std::tolower(c) == std::tolower(static_cast<unsigned char>(wanted[i]));
    }
    if (same) {
      return static_cast<tHandler>(h);
    }
  }
  return kUnknown;
}

zr::tav::Guid GuidFrom(const char* text) {
  return zr::tav::Guid(zr::tav::WideStringBase(zr::tav::String(text)));
}

// Texts as the store hands them out: UTF-8 of characters XML allows.
std::string Clean(const std::string& bytes) { return zr::certstore::internal::SanitizeText(bytes); }

// The stored certificate a certID text names, or -1.
int Asked(const std::string& text) {
  try {
    return fakestore::DetailsStore::Instance().Find(GuidFrom(text.c_str()));
  } catch (...) {
    return -1;
  }
}

struct tScript {
  tHandler handler = kUnknown;
  bool since_given = false;  // a non-empty since parameter
  bool bad_address = false;
  int asked = -1;            // the stored certificate certID names, -1 for none
};

tScript Script(tInput& input, std::wstring& handler_name) {
  fakehost::Host& host = fakehost::Host::Instance();
  fakestore::DetailsStore& store = fakestore::DetailsStore::Instance();
  host.Reset();
  store.Reset();
  tScript script;

  const unsigned pick = input.flags[0] & 7;
  const std::string name = pick >= 4 ? input.Next() : kHandlerNames[pick];
  handler_name = Widen(name);
  script.handler = Selected(name);

  // A form field as the host may deliver it.
  const auto field = [&](const std::string& data) {
    fakehost::Item item = fakehost::MakeItem(data);
    if (input.Flag(1, 0)) item.size_result = kHostMoreData;
    if (input.Flag(1, 1)) item.read_result = -5;
    if (input.Flag(1, 2)) item.delivered = 0;
    return item;
  };
  // Only a failing read loses the field: a "more data" answer to the size
  // query, and a read that reports fewer bytes than it copied, still
  // deliver it to the request layer, which reads the buffer it sized.
  const bool delivered = !input.Flag(1, 1);
  const unsigned id_pick = input.flags[3] >> 4 & 3;
  const std::string id_text = id_pick == 3 ? input.Next() : kIds[id_pick];
  if (input.Flag(0, 3)) {
    host.form_fields["certID"] = field(id_text);
  }
  const std::string since = input.Next();
  if (input.Flag(0, 4)) {
    host.form_fields["since"] = field(since);
    script.since_given = !since.empty();
  }
  const std::string body = input.Next();
  if (input.Flag(0, 5)) {
    host.body = fakehost::MakeItem(body);
  }
  const std::string address = input.Next();
  script.bad_address = input.Flag(0, 6);
  host.variables["REMOTE_ADDR"] = fakehost::MakeItem(script.bad_address ? address : "127.0.0.1");
  if (input.Flag(1, 3)) host.write_result = -9;
  if (input.Flag(1, 4)) host.flush_result = -11;
  if (input.Flag(1, 5)) host.mime_result = -13;

  store.has_details_repository = !input.Flag(0, 7);
  store.has_history_repository = !input.Flag(1, 6);
  const std::string pem = input.Next();
  const unsigned count = input.flags[3] & 3;
  for (unsigned n = 0; n < count && n < 2; ++n) {
    tCertificateDetails details;
    details.id = GuidFrom(kIds[n]);
    details.type = 1 + static_cast<int>(n);
    details.version = 3;
    const std::string cn = Clean(input.Next());
    const std::string o = Clean(input.Next());
    details.subject = {"CN=" + cn + ",O=" + o, {{"CN", cn}, {"O", o}}};
    details.issuer = details.subject;
    if (const std::string alternative = Clean(input.Next()); !alternative.empty()) {
      details.alternative_names = {{"DNS", alternative}};
    }
    details.key_algorithm = "id-ecPublicKey";
    details.verified = n == 0;
    details.verify_error = details.verified ? "" : "self-signed certificate";
    store.certificates.push_back(details);
    store.pems.push_back(pem + std::to_string(n));
  }
  if (input.Flag(0, 3) && delivered) {
    script.asked = Asked(id_text);
  }
  for (unsigned n = 0; n < 3; ++n) {
    tHistoryChange change;
    change.sequence = n + 1;
    change.time = kTimes[n];
    change.action = n == 2 ? "remove" : "add";
    change.has_certificate = true;
    change.id = GuidFrom(kIds[n % 2]);
    change.who = Clean(input.Next());
    store.changes.push_back(change);
  }
  store.visited = input.Flag(2, 7) ? static_cast<int>(input.flags[3] >> 2 & 1) : -1;
  const unsigned failing = input.flags[2] >> 5 & 3;
  std::int32_t* const results[] = {&store.details_result, &store.for_each_result, &store.pem_result,
                                   &store.history_result};
  if (input.Flag(2, 4)) {
    *results[failing] = -390112;
  }
  const unsigned raising = input.flags[2] & 7;
  if (raising < 4) {
    store.raise_in = kRaisingOperations[raising];
    switch (input.flags[2] >> 3 & 1) {
      case 0: store.raise = [] { throw std::bad_alloc(); }; break;
      default: store.raise = [] { ZR_TAV_RAISE(zr::tav::exception::OutOfRange()); }; break;
    }
  }
  return script;
}

bool Called(const std::string& operation) {
  return fakestore::WasCalled(fakestore::DetailsStore::Instance().calls, operation);
}

// The ASCII file name and the RFC 5987 one: nothing that could end the
// quoted string, name a path or hide in the name.
void CheckDisposition(const std::string& value) {
  static const std::string kHead = "attachment; filename=\"";
  FUZZ_CHECK(value.rfind(kHead, 0) == 0);
  const std::size_t quote = value.find('"', kHead.size());
  FUZZ_CHECK(quote != std::string::npos);
  const std::string ascii = value.substr(kHead.size(), quote - kHead.size());
  static const std::string kMiddle = "\"; filename*=UTF-8''";
  FUZZ_CHECK(value.compare(quote, kMiddle.size(), kMiddle) == 0);
  const std::string encoded = value.substr(quote + kMiddle.size());
  FUZZ_CHECK(ascii.size() > 4 && ascii.size() <= 64 + 4 && ascii.compare(ascii.size() - 4, 4, ".pem") == 0);
  FUZZ_CHECK(ascii[0] != '.' && ascii[0] != '_');
  for (const std::string* text : {&ascii, &encoded}) {
    for (const char c : *text) {
      FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
                 (text == &encoded && c == '%'));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) {
    return 0;
  }
  tInput input = tInput::Decode(data, size);
  std::wstring handler_name;
  const tScript script = Script(input, handler_name);
  certinfoInit();
  fakehost::Context context(handler_name.c_str());
  certinfoRun(&context, fakehost::kRequestId);

  fakehost::Host& host = fakehost::Host::Instance();
  fakestore::DetailsStore& store = fakestore::DetailsStore::Instance();
  FUZZ_CHECK(store.repositories_deleted == store.repositories_created);
  FUZZ_CHECK(host.AllCallsFor(fakehost::kRequestId));
  if (host.output.empty()) {
    // Only a client address that is not an address stops a request unanswered.
    FUZZ_CHECK(script.bad_address);
    return 0;
  }
  FUZZ_CHECK(host.flushed == host.output);

  if (host.mime_type == "application/x-pem-file") {
    FUZZ_CHECK(script.handler == kPem && script.asked >= 0);
    FUZZ_CHECK(Called("GetDetails") && store.details_result == 0 && !store.Raised("GetDetails"));
    FUZZ_CHECK(Called("GetPem") && store.pem_result == 0 && !store.Raised("GetPem"));
    FUZZ_CHECK(host.output == store.pems[static_cast<std::size_t>(script.asked)]);
    FUZZ_CHECK(host.headers.size() == 1 && host.headers[0].first == "Content-Disposition");
    CheckDisposition(host.headers[0].second);
    return 0;
  }
  FUZZ_CHECK(host.mime_type == "text/xml");
  FUZZ_CHECK(host.headers.empty());

  tXMLDocument document("1.0", "UTF-8");
  const long status = StatusOfAnswer(host.output, document);
  const std::string root = document.GetRoot().GetName().CStr();
  const std::size_t children = document.GetRoot().GetChildren().size();

  switch (script.handler) {
    case kAllDetails:
      FUZZ_CHECK(root == "certificateDetails");
      if (status == 0) {
        FUZZ_CHECK(store.has_details_repository && store.for_each_result == 0);
        FUZZ_CHECK(store.visited < 0 || static_cast<std::size_t>(store.visited) >= store.certificates.size());
        FUZZ_CHECK(!store.Raised("ForEachDetails") && children == store.certificates.size());
      }
      break;
    case kDetails:
      FUZZ_CHECK(root == "certificateDetails");
      if (status == 0) {
        FUZZ_CHECK(script.asked >= 0 && store.details_result == 0 && !store.Raised("GetDetails"));
        FUZZ_CHECK(children == 1);
      }
      break;
    case kPem:
      // A download is the only success.
      FUZZ_CHECK(root == "certificatePEM" && status != 0);
      break;
    case kHistory:
      FUZZ_CHECK(root == "history");
      if (status == 0) {
        FUZZ_CHECK(store.history_result == 0 && !store.Raised("ReadChanges"));
        // A since parameter that was given is never taken as absent.
        FUZZ_CHECK(store.calls.size() == 1 && Called("ReadChanges"));
        const std::string& call = store.calls.front();
        const std::string since = call.substr(sizeof "ReadChanges(" - 1, call.size() - sizeof "ReadChanges()" + 1);
        FUZZ_CHECK(!script.since_given || !since.empty());
        std::size_t expected = 0;
        for (const tHistoryChange& change : store.changes) {
          expected += change.time >= since ? 1 : 0;
        }
        FUZZ_CHECK(children == expected);
      }
      break;
    case kUnknown:
      FUZZ_CHECK(status == -201380 && store.calls.empty());
      break;
  }
  return 0;
}
