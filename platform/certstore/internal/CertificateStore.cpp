/*
 * Runs a certificate store on top of a backend, SQLite or PostgreSQL, that Open picks from the
 * location. To add a certificate, the file is read, parsed and checked, its fields and details are
 * worked out, and the finished record goes to the backend in one Insert. Records hold pointers to
 * data owned by the calling method, so that data must live until Insert returns. CopyFrom builds
 * the same records from another store, while listing, reading and removal are passed straight to
 * the backend.
 */
#include "platform/certstore/internal/CertificateStore.h"

#include <cstdlib>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/ActingUser.h"
#include "platform/certstore/internal/DetailsTable.h"
#include "platform/certstore/internal/FileContent.h"
#include "platform/certstore/internal/PostgresBackend.h"
#include "platform/certstore/internal/PrivateKeyFile.h"
#include "platform/certstore/internal/ProcessIdentity.h"
#include "platform/certstore/internal/StoreLocation.h"

namespace zr::certstore::internal {
namespace {

// Fills id with random bytes and then fixes the version and variant bits. On failure the thread's
// OpenSSL error queue is emptied and id must not be used.
bool NewIdentifier(tIdentifier& id) {
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    ERR_clear_error();
    return false;
  }
  // Version 4 and the RFC 4122 variant. The version sits in the high nibble
  // of the third field, which is stored little-endian: its second byte.
  id[7] = static_cast<std::uint8_t>((id[7] & 0x0Fu) | 0x40u);
  // Only the marked bits change: a random FF becomes 4F in byte 7 and BF in byte 8, and 00 becomes
  // 40 and 80.
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3Fu) | 0x80u);
  return true;
}

std::int32_t ReadCertificateFile(const char* path, std::size_t path_length,
                                 std::vector<tParsedCertificate>& certificates) {
  tSecureBuffer content;
  const std::int32_t status = ReadBoundedFile(path, path_length, content);
  if (status != kStatusOk) {
    return status;
  }
  // Each parsed certificate holds its own copy of its DER, so the file's buffer can go when this
  // returns.
  return ParseCertificates(content.Bytes(), certificates);
}

}  // namespace

// A variable that is set but empty counts as unset and gives the default path.
std::string DatabasePath() {
  const char* value = std::getenv(kDatabaseEnvironmentVariable);
  return value == nullptr || *value == '\0' ? std::string(kDefaultDatabasePath) : std::string(value);
}

tCertificateStore::tCertificateStore(std::unique_ptr<iStoreBackend> backend, const std::string& location)
    : backend_(std::move(backend)), location_(location), owner_process_(ThisProcess()) {}

tCertificateStore::~tCertificateStore() = default;

// Returns null on failure and then writes the reason to `error`, which may be null; on success
// `error` is left untouched.
std::unique_ptr<tCertificateStore> tCertificateStore::Open(const std::string& location, tWalFiles wal_files,
                                                           std::string* error) {
  std::string reason;
  std::unique_ptr<iStoreBackend> backend;
  tSqliteBackend* sqlite = nullptr;
  if (BackendOf(location) == tBackendKind::kPostgres) {
    backend = tPostgresBackend::Open(location, reason);
  } else {
    std::unique_ptr<tSqliteBackend> file = tSqliteBackend::Open(location, wal_files);
    // Taken before the move, which leaves `file` null. The object itself does not move, so this
    // borrowed pointer stays good for as long as the backend lives.
    sqlite = file.get();
    backend = std::move(file);
    // Set whether or not opening worked; it is read only when the backend is null.
    reason = "cannot open or create the database file, or it holds another schema";
  }
  if (backend == nullptr) {
    if (error != nullptr) {
      *error = reason;
    }
    return nullptr;
  }
  std::unique_ptr<tCertificateStore> store(new tCertificateStore(std::move(backend), location));
  store->sqlite_ = sqlite;
  return store;
}

// Null when the store runs on PostgreSQL; the handle belongs to the backend, so callers must not
// close it.
sqlite3* tCertificateStore::Handle() const { return sqlite_ == nullptr ? nullptr : sqlite_->Handle(); }

// Without a SQLite backend both numbers are zero and the result is false.
bool tCertificateStore::Identity(std::uint64_t& device, std::uint64_t& inode) const {
  device = 0;
  inode = 0;
  return sqlite_ != nullptr && sqlite_->Identity(device, inode);
}

// Gives the record a fresh identifier and inserts it as a list of one. The caller's `id` is
// written only once the insert has succeeded.
std::int32_t tCertificateStore::Add(tNewCertificate& certificate, tIdentifier& id) {
  if (!NewIdentifier(certificate.id)) {
    return kStatusInternalError;
  }
  const std::int32_t status = backend_->Insert({certificate}, nullptr, ActingUser());
  if (status == kStatusOk) {
    id = certificate.id;
  }
  return status;
}

std::int32_t tCertificateStore::AddCertificate(const char* path, std::size_t path_length,
                                               tIdentifier& id) {
  std::vector<tParsedCertificate> certificates;
  std::int32_t status = ReadCertificateFile(path, path_length, certificates);
  if (status != kStatusOk) {
    return status;
  }
  // A successful parse yields at least one certificate, so any other count here means several.
  if (certificates.size() != 1) {
    return kStatusMoreThanOneCertificate;
  }
  tCertificateFields fields;
  status = ExtractFields(certificates[0].x509.get(), fields);
  if (status != kStatusOk) {
    return status;
  }
  tDerivedDetails details;
  status = DeriveDetails(certificates[0].x509.get(), 1, {}, details);
  if (status != kStatusOk) {
    return status;
  }
  // The record points at the locals above, which outlive the call to Add. Type 1 is a certificate
  // stored alone; type 2, used by AddCertificateWithKey, carries a key and a chain.
  tNewCertificate certificate;
  certificate.type = 1;
  certificate.der = &certificates[0].der;
  certificate.fingerprint = &certificates[0].fingerprint;
  certificate.fields = &fields;
  certificate.details = &details;
  return Add(certificate, id);
}

// The first certificate in the file is the one the key must belong to; those after it become its
// chain, in file order. Nothing is inserted until every check has passed.
std::int32_t tCertificateStore::AddCertificateWithKey(const char* path, std::size_t path_length,
                                                      const char* key_path,
                                                      std::size_t key_path_length,
                                                      const char* password,
                                                      std::size_t password_length,
                                                      tIdentifier& id) {
  // Checked before any file is read, since the same password both opens the key file and encrypts
  // the key for storage.
  if (password == nullptr || password_length == 0) {
    return kStatusEmptyPassword;
  }
  std::vector<tParsedCertificate> certificates;
  std::int32_t status = ReadCertificateFile(path, path_length, certificates);
  if (status != kStatusOk) {
    return status;
  }
  tCertificateFields fields;
  status = ExtractFields(certificates[0].x509.get(), fields);
  if (status != kStatusOk) {
    return status;
  }
  tPkeyPtr key;
  {
    // Scoped to this block so that the key file's content is released as soon as the key has been
    // read from it.
    tSecureBuffer key_content;
    status = ReadBoundedFile(key_path, key_path_length, key_content);
    if (status != kStatusOk) {
      return status;
    }
    status = ReadPrivateKey(key_content.Bytes(), password, password_length, key);
    if (status != kStatusOk) {
      return status;
    }
  }
  // Only the first certificate is compared, so a file that lists an issuer before the key's own
  // certificate is refused.
  status = CheckKeyBelongsTo(certificates[0].x509.get(), key.get());
  if (status != kStatusOk) {
    return status;
  }
  std::vector<std::uint8_t> key_at_rest;
  status = EncryptKeyAtRest(key.get(), password, password_length, key_at_rest);
  if (status != kStatusOk) {
    return status;
  }
  std::vector<X509*> links;
  // Starts at 1 to leave out the certificate itself. The links are borrowed from `certificates`,
  // and a file with a single certificate gives an empty chain.
  for (std::size_t i = 1; i < certificates.size(); ++i) {
    links.push_back(certificates[i].x509.get());
  }
  tDerivedDetails details;
  status = DeriveDetails(certificates[0].x509.get(), 2, links, details);
  if (status != kStatusOk) {
    return status;
  }
  std::vector<std::vector<std::uint8_t>> chain;
  for (std::size_t i = 1; i < certificates.size(); ++i) {
    // Moves the DER out of the chain's entries only; entry 0 keeps its own, because the record
    // below points to it.
    chain.push_back(std::move(certificates[i].der));
  }
  tNewCertificate certificate;
  certificate.type = 2;
  certificate.details = &details;
  certificate.der = &certificates[0].der;
  certificate.fingerprint = &certificates[0].fingerprint;
  certificate.fields = &fields;
  certificate.key_at_rest = &key_at_rest;
  certificate.chain = &chain;
  return Add(certificate, id);
}

std::int32_t tCertificateStore::RemoveCertificate(const tIdentifier& id) {
  return backend_->Remove(id, ActingUser());
}

int tCertificateStore::SchemaVersion() { return tSqliteBackend::SchemaVersion(); }

std::int32_t tCertificateStore::ForEachHistoryRow(const std::string& since,
                                                  const std::function<void(const tHistoryRow&)>& visit) {
  return backend_->ForEachHistoryRow(since, visit);
}

std::int32_t tCertificateStore::ForEachCertificate(const std::function<void(const tListedRow&)>& visit) {
  return backend_->ForEachCertificate(visit);
}

tChangeMark tCertificateStore::ReadChangeMark() { return backend_->ReadChangeMark(); }

std::int32_t tCertificateStore::TrustedCertificates(std::vector<std::vector<std::uint8_t>>& ders) {
  return backend_->TrustedCertificates(ders);
}

std::int32_t tCertificateStore::CertificateMaterial(const tIdentifier& id, std::vector<std::uint8_t>& der,
                                                    std::vector<std::vector<std::uint8_t>>& chain,
                                                    std::vector<std::uint8_t>& key_at_rest) {
  return backend_->CertificateMaterial(id, der, chain, key_at_rest);
}

namespace {

// One certificate of a store being copied, parsed again from its stored DER
// so that its fields and fingerprint come from the same code as an upload's.
struct tCopied {
  std::vector<tParsedCertificate> parsed;
  tCertificateFields fields;
  std::vector<std::vector<std::uint8_t>> chain;
  std::vector<std::uint8_t> key_at_rest;
  tDerivedDetails details;
  // Points at the members above, so a tCopied must stay where it is once this is filled in.
  tNewCertificate record;
};

}  // namespace

// Reads and parses everything from the source before writing, so a certificate that fails to read
// or parse ends the copy with nothing inserted here.
std::int32_t tCertificateStore::CopyFrom(tCertificateStore& source, std::size_t& copied, std::size_t& skipped) {
  copied = 0;
  skipped = 0;
  std::vector<std::pair<tIdentifier, std::int32_t>> listed;
  // Identifiers and types are gathered first and the material is fetched afterwards, so a
  // certificate can disappear in between.
  std::int32_t status = source.ForEachCertificate(
      [&](const tListedRow& row) { listed.emplace_back(row.id, row.type); });
  if (status != kStatusOk) {
    return status;
  }
  // Held by pointer because the vector moves its elements as it grows, which would break the
  // pointers inside each record.
  std::vector<std::unique_ptr<tCopied>> certificates;
  for (const auto& [id, type] : listed) {
    auto one = std::make_unique<tCopied>();
    std::vector<std::uint8_t> der;
    status = source.CertificateMaterial(id, der, one->chain, one->key_at_rest);
    if (status == kStatusNotFound) {
      continue;  // removed since the listing
    }
    if (status != kStatusOk) {
      return status;
    }
    status = ParseCertificates(der, one->parsed);
    // Stored DER must hold exactly one certificate; anything else stops the whole copy.
    if (status != kStatusOk || one->parsed.size() != 1) {
      return kStatusNotACertificate;
    }
    status = ExtractFields(one->parsed[0].x509.get(), one->fields);
    if (status != kStatusOk) {
      return status;
    }
    // Unlike Add, the copy keeps the source's identifier, so a certificate is known by the same
    // one in both stores.
    one->record.id = id;
    one->record.type = type;
    one->record.der = &one->parsed[0].der;
    one->record.fingerprint = &one->parsed[0].fingerprint;
    one->record.fields = &one->fields;
    // The lack of a key is passed on as a null pointer, not as an empty vector.
    one->record.key_at_rest = one->key_at_rest.empty() ? nullptr : &one->key_at_rest;
    one->record.chain = &one->chain;
    // The copy keeps its details as an upload's would. A chain this store
    // cannot parse again leaves them to be derived when read, as a
    // migration does.
    if (DeriveStoredDetails(one->parsed[0].x509.get(), type, one->chain, one->details) == kStatusOk) {
      one->record.details = &one->details;
    }
    certificates.push_back(std::move(one));
  }
  std::vector<tNewCertificate> records;
  records.reserve(certificates.size());
  for (const std::unique_ptr<tCopied>& one : certificates) {
    // Copies the pointers, not the data, so `certificates` must stay alive until Insert returns.
    records.push_back(one->record);
  }
  status = backend_->Insert(records, &skipped, ActingUser());
  if (status == kStatusOk) {
    // Certificates removed since the listing appear in neither count: of 10 listed with 1 gone, 9
    // records are sent, and if 2 are skipped, 7 are copied.
    copied = records.size() - skipped;
  } else {
    // After a failed insert both counts read zero, whatever had been counted by then.
    skipped = 0;
  }
  return status;
}

}  // namespace zr::certstore::internal
