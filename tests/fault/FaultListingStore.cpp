// The certificate plug-in's store for the sweeps: two certificates in
// memory, every operation recorded, nothing allocated on the plug-in's
// behalf while a fault is armed.

#include "tests/fault/FaultListingStore.h"

#include <memory>
#include <string>
#include <vector>

#include "handlers/CertificateRepo.h"
#include "tav/Guid.h"

namespace fault {
namespace {

using zr::certificateManagement::iCertificate;
using zr::certificateManagement::iCertificateName;
using zr::certificateManagement::iCertificateRepo;

// The fixed values include an empty text, a non-ASCII letter and the characters &, < and >, which
// need care when written as XML. Only the common name varies.
class tName final : public iCertificateName {
 public:
  explicit tName(const char* common_name) : common_name_(common_name) {}
  zr::tav::String GetCommonName() const override { return Text(common_name_); }
  zr::tav::String GetCountry() const override { return Text("DE"); }
  zr::tav::String GetStateOrProvince() const override { return Text(""); }
  // The two escapes are one UTF-8 encoded letter. The second ends by itself because l is not a
  // hexadecimal digit.
  zr::tav::String GetLocality() const override { return Text("K\xc3\xb6ln"); }
  zr::tav::String GetOrganization() const override { return Text("A & B <Trust>"); }
  zr::tav::String GetOrganizationalUnit() const override { return Text("Roots"); }

  // The returned string is built before quiet is destroyed, so making it is not counted.
  // Allocations the caller makes with it later are.
  static zr::tav::String Text(const char* text) {
    tQuiet quiet;
    return zr::tav::String(text);
  }

 private:
  // Borrowed, not copied; the names passed in this file are string literals, which live as long as
  // the program.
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
  // The two bytes cover a value below 0x10 and one with hexadecimal letters.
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

// Serves a fixed list: adding and removing are recorded but leave both vectors alone, so the range
// from CertificatesBegin to CertificatesEnd stays at two entries for the object's lifetime.
class tRepository final : public iCertificateRepo {
 public:
  tRepository() {
    tQuiet quiet;
    certificates_.push_back(std::make_unique<tCertificate>(
        zr::tav::Guid(zr::tav::WideStringBase(zr::tav::String(kStoredId))), "First"));
    // Only the first certificate carries kStoredId; this one gets a default-constructed
    // identifier.
    certificates_.push_back(std::make_unique<tCertificate>(zr::tav::Guid(), "Second"));
    for (const auto& certificate : certificates_) {
      // Same order as certificates_, as plain interface pointers, because the interface hands out
      // a contiguous array of them.
      pointers_.push_back(certificate.get());
    }
    ++StoreCapture().repositories_created;
  }
  ~tRepository() override {
    tQuiet quiet;
    // Uses the capture Serve has set, so the repository must be deleted before Serve returns. A
    // created count above the deleted count means one was left behind.
    ++StoreCapture().repositories_deleted;
    certificates_.clear();
    pointers_.clear();
  }
  void OpenCertificateList() override { Record("OpenCertificateList"); }
  void CloseCertificateList() override { Record("CloseCertificateList"); }
  std::int32_t AddCertificate(const zr::tav::String& path, zr::tav::Guid& id) override {
    // Puts the argument in the record: the path /spool/2 gives "AddCertificate /spool/2".
    Record(std::string("AddCertificate ") + path.CStr());
    id = zr::tav::Guid(zr::tav::WideStringBase(zr::tav::String(kStoredId)));
    return 0;
  }
  std::int32_t AddCertificateWithKey(const zr::tav::String& path, const zr::tav::String& key,
                                     const zr::tav::String& password,
                                     zr::tav::Guid& id) override {
    // The record holds path, key and password in that order, separated by spaces, so a swapped
    // argument shows.
    Record(std::string("AddCertificateWithKey ") + path.CStr() + " " + key.CStr() + " " +
           password.CStr());
    id = zr::tav::Guid(zr::tav::WideStringBase(zr::tav::String(kStoredId)));
    return 0;
  }
  std::int32_t RemoveCertificate(const zr::tav::Guid&) override {
    // The identifier is neither checked nor recorded, and the result is 0 for any value.
    Record("RemoveCertificate");
    return 0;
  }
  iCertificate* const* CertificatesBegin() override { return pointers_.data(); }
  iCertificate* const* CertificatesEnd() override { return pointers_.data() + pointers_.size(); }

 private:
  static void Record(const std::string& call) {
    tQuiet quiet;
    StoreCapture().calls.push_back(call);
  }

  std::vector<std::unique_ptr<tCertificate>> certificates_;
  std::vector<iCertificate*> pointers_;
};

}  // namespace

namespace {

tRequest Routed(const wchar_t* handler_name) {
  tRequest request;
  request.handler_name = handler_name;
  return request;
}

}  // namespace

std::vector<tNamedRequest> RequestCases() {
  std::vector<tNamedRequest> cases;
  cases.push_back({"listing", Routed(L"certificateGetInfo")});
  tRequest removal = Routed(L"certificatePostRemove");
  removal.body = std::string("<remove certID=\"") + kStoredId + "\"/>";
  cases.push_back({"removal", removal});
  tRequest bad_id = Routed(L"certificatePostRemove");
  // The XML itself is well formed; only the identifier inside it is not.
  bad_id.body = "<remove certID=\"{not-a-guid}\"/>";
  cases.push_back({"removal of a malformed identifier", bad_id});
  tRequest upload = Routed(L"certificateUploadCertificate");
  upload.form_fields["request"] =
      "<upload certfile=\"cert\"><private keyfile=\"key\" password=\"pw\"/></upload>";
  upload.has_list = true;
  // The XML refers to the files by these names. The key comes first, so taking the first entry as
  // the certificate would pick the wrong path.
  upload.uploads = {{L"/spool/1", L"key"}, {L"/spool/2", L"cert"}};
  cases.push_back({"upload with key", upload});
  // A known handler name with one more letter, so a match on the prefix alone would route it
  // wrongly.
  tRequest unknown = Routed(L"certificateGetInfoX");
  unknown.body = "<foo a=\"1\"><b/></foo>";
  cases.push_back({"unknown handler", unknown});
  return cases;
}

}  // namespace fault

// The caller receives a plain owning pointer. Construction is quiet, so an armed fault does not
// strike here, and it needs a Serve in progress because the constructor updates the store capture.
extern "C" std::int32_t GetCertificateRepo(zr::certificateManagement::iCertificateRepo** repo) {
  fault::tQuiet quiet;
  *repo = new fault::tRepository();
  return 0;
}
