/*
 * Repository forwards the certificate operations to the single Store, which records them, raises
 * scripted exceptions and supplies the results. Certificates and names return their plain public
 * fields converted to the library's string and byte types. The Store owns the certificates and
 * keeps a parallel array of interface pointers, which the begin and end calls expose as a range.
 */
#include "tests/support/fakestore/FakeStore.h"

namespace fakestore {
namespace {

using zr::certificateManagement::iCertificate;
using zr::certificateManagement::iCertificateRepo;

zr::tav::String ToString(const std::string& text) {
  return zr::tav::String(text.data(), static_cast<std::uint32_t>(text.size()));
}

// All state lives in the Store, so several repositories alive at once see the same certificates
// and script.
class Repository : public iCertificateRepo {
 public:
  Repository() { ++Store::Instance().repositories_created; }
  ~Repository() override { ++Store::Instance().repositories_deleted; }

  void OpenCertificateList() override {
    Record("OpenCertificateList");
    Store::Instance().MaybeRaise("OpenCertificateList");
  }
  // There is no MaybeRaise here, so naming this operation in raise_in has no effect.
  void CloseCertificateList() override {
    Record("CloseCertificateList");
  }
  std::int32_t AddCertificate(const zr::tav::String& certificate_path,
                              zr::tav::Guid& id) override {
    // Recorded before a possible raise, so the attempt and its path stay visible when the call
    // throws.
    Record(std::string("AddCertificate(") + certificate_path.CStr() + ")");
    Store::Instance().MaybeRaise("AddCertificate");
    return Added(id);
  }
  std::int32_t AddCertificateWithKey(const zr::tav::String& certificate_path,
                                     const zr::tav::String& key_path,
                                     const zr::tav::String& password,
                                     zr::tav::Guid& id) override {
    Record(std::string("AddCertificateWithKey(") + certificate_path.CStr() + ", " +
           key_path.CStr() + ", " + password.CStr() + ")");
    Store::Instance().MaybeRaise("AddCertificateWithKey");
    return Added(id);
  }
  std::int32_t RemoveCertificate(const zr::tav::Guid& id) override {
    Record("RemoveCertificate(" + TextOf(id) + ")");
    Store::Instance().MaybeRaise("RemoveCertificate");
    return Store::Instance().remove_result;
  }
  iCertificate* const* CertificatesBegin() override {
    Record("CertificatesBegin");
    Store::Instance().MaybeRaise("CertificatesBegin");
    // This points straight into the Store's pointer array. Adding a certificate or calling Reset
    // before the walk ends can invalidate the range. With no certificates, begin equals end and a
    // loop runs zero times.
    return Store::Instance().Pointers().data();
  }
  iCertificate* const* CertificatesEnd() override {
    Record("CertificatesEnd");
    return Store::Instance().Pointers().data() + Store::Instance().Pointers().size();
  }

 private:
  static void Record(const std::string& text) { Store::Instance().Record(text); }

  // Shared by both add operations. The caller's id is written only on status 0, and no certificate
  // is added to the list either way.
  static std::int32_t Added(zr::tav::Guid& id) {
    const Store& store = Store::Instance();
    if (store.add_result == 0) {
      id = store.added_id;
    }
    return store.add_result;
  }

};

}  // namespace

zr::tav::String Name::GetCommonName() const { return ToString(common_name); }
zr::tav::String Name::GetCountry() const { return ToString(country); }
zr::tav::String Name::GetStateOrProvince() const { return ToString(state); }
zr::tav::String Name::GetLocality() const { return ToString(locality); }
zr::tav::String Name::GetOrganization() const { return ToString(organization); }
zr::tav::String Name::GetOrganizationalUnit() const { return ToString(unit); }

zr::tav::String Certificate::GetNotBefore() const { return ToString(not_before); }
zr::tav::String Certificate::GetNotAfter() const { return ToString(not_after); }
zr::tav::String Certificate::GetSignatureType() const { return ToString(signature_type); }

zr::tav::ByteArray Certificate::GetSerialNumber() const {
  // The hook belongs to the Store, not to the certificate, so the scripted exception is raised for
  // every certificate asked, even one the Store does not own.
  Store::Instance().MaybeRaise("GetSerialNumber");
  zr::tav::ByteArray bytes;
  for (std::uint8_t byte : serial) {
    bytes.Append(byte);
  }
  return bytes;
}

// The text is widened through String first, because the Guid is built here from a wide string.
// TextOf takes the same steps backwards.
zr::tav::Guid GuidFrom(const char* text) {
  return zr::tav::Guid(zr::tav::WideStringBase(zr::tav::String(text)));
}

std::string TextOf(const zr::tav::Guid& id) {
  zr::tav::WideStringBase wide;
  id.ToString(wide);
  // The characters are copied into the returned std::string before the temporary String is
  // destroyed.
  return zr::tav::String(wide).CStr();
}

Store& Store::Instance() {
  static Store store;
  return store;
}

// This destroys the certificates, so references returned by AddCertificate and pointers taken from
// the range are dangling afterwards. Repositories still alive add to the restarted deletion count
// when they go.
void Store::Reset() {
  has_repository = true;
  remove_result = 0;
  add_result = 0;
  added_id = zr::tav::Guid();
  raise_in.clear();
  raise = nullptr;
  record_calls = true;
  repositories_created = 0;
  repositories_deleted = 0;
  calls.clear();
  certificates_.clear();
  pointers_.clear();
}

// Each certificate has its own heap allocation, so the returned reference survives later additions
// and a test can fill in the fields afterwards. Both vectors must grow together to keep the range
// in step with the owned objects.
Certificate& Store::AddCertificate() {
  certificates_.push_back(std::make_unique<Certificate>());
  pointers_.push_back(certificates_.back().get());
  return *certificates_.back();
}

void Store::Record(const std::string& text) {
  if (record_calls) {
    calls.push_back(text);
  }
}

void Store::MaybeRaise(const char* operation) const {
  // Both conditions are needed: a name without a function does nothing, and a function runs only
  // for the operation named.
  if (raise && raise_in == operation) {
    raise();
  }
}

}  // namespace fakestore

// The status is 0 even without a repository, so the caller has to test the pointer. A repository
// that is returned belongs to the caller, whose delete raises repositories_deleted.
extern "C" std::int32_t GetCertificateRepo(zr::certificateManagement::iCertificateRepo** repo) {
  fakestore::Store& store = fakestore::Store::Instance();
  store.Record("GetCertificateRepo");
  *repo = store.has_repository ? new fakestore::Repository() : nullptr;
  return 0;
}
