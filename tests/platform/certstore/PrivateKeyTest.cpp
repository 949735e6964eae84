#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/internal/PrivateKeyFile.h"
#include "platform/certstore/tCertificateRepo.h"
#include "tests/platform/certstore/StoreTestSupport.h"

namespace zr::certstore::testing {
namespace {

using internal::tPkeyPtr;

struct tStoredMaterial {
  std::vector<std::uint8_t> der;
  std::vector<std::vector<std::uint8_t>> chain;
  std::vector<std::uint8_t> key_at_rest;
};

tStoredMaterial ReadStored(const std::string& database, const tav::Guid& id) {
  tStoredMaterial stored;
  std::unique_ptr<internal::tCertificateStore> store = internal::tCertificateStore::Open(database);
  EXPECT_NE(store, nullptr);
  if (store != nullptr) {
    EXPECT_EQ(store->CertificateMaterial(FromGuid(id), stored.der, stored.chain, stored.key_at_rest), kStatusOk);
  }
  return stored;
}

std::vector<std::uint8_t> ClearPkcs8(EVP_PKEY* key) {
  std::vector<std::uint8_t> der;
  unsigned char* out = nullptr;
  const int length = i2d_PrivateKey(key, &out);
  if (length > 0) {
    der.assign(out, out + length);
  }
  OPENSSL_free(out);
  return der;
}

tPkeyPtr ReadClearKey(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "r");
  EVP_PKEY* key = in == nullptr ? nullptr : PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  if (in != nullptr) {
    std::fclose(in);
  }
  return tPkeyPtr(key);
}

bool Contains(const std::vector<std::uint8_t>& haystack, const std::vector<std::uint8_t>& needle) {
  return !needle.empty() &&
         std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

using PrivateKeyTest = tBothBackendsTest;
CERTSTORE_BOTH_BACKENDS(PrivateKeyTest);

// Successful rows cost one key derivation each (about 100 ms): one per form.
TEST_P(PrivateKeyTest, KeyFilesInEveryForm) {
  struct tCase {
    const char* certificate;
    const char* key;
    const char* password;
    std::int32_t status;
  } const cases[] = {
      {"ec.pem", "ec.p8enc.pem", kPassword, kStatusOk},
      {"ec.pem", "ec.p8.der", kPassword, kStatusOk},
      {"ed.pem", "ed.p8enc.der", kPassword, kStatusOk},
      {"rsa.pem", "rsa.trad.pem", kPassword, kStatusOk},
      {"ec.pem", "ec.trad.pem", kPassword, kStatusOk},
      {"ec.pem", "ec.p12", kPassword, kStatusOk},
      {"ec.pem", "ec.legacy.p12", kPassword, kStatusOk},
      {"ec.pem", "ec.p8enc.pem", "wrong", kStatusWrongPassword},
      {"ed.pem", "ed.p8enc.der", "wrong", kStatusWrongPassword},
      {"rsa.pem", "rsa.trad.pem", "wrong", kStatusWrongPassword},
      {"ec.pem", "ec.p12", "wrong", kStatusWrongPassword},
      {"ec.pem", "ec.legacy.p12", "wrong", kStatusWrongPassword},
      {"ec.pem", "ec.bound.p12", kPassword, kStatusOk},
      {"ec.pem", "ec.costly.p12", kPassword, kStatusKeyCostExceeded},
      {"ec.pem", "ec.p8enc.pem", "", kStatusEmptyPassword},
      {"rsa.pem", "ec.p8.der", kPassword, kStatusKeyMismatch},
      {"ec.pem", "rsa.key", kPassword, kStatusKeyMismatch},
      {"ec.pem", "ec.pub.pem", kPassword, kStatusNoPrivateKey},
      {"ec.pem", "ec.pem", kPassword, kStatusNoPrivateKey},
      {"ec.pem", "garbage.bin", kPassword, kStatusKeyUnreadable},
      {"ec.pem", "empty.pem", kPassword, kStatusKeyUnreadable},
      {"ec.pem", "missing.key", kPassword, kStatusFileUnreadable},
      {"ec.pem", "oversized.pem", kPassword, kStatusFileTooLarge},
      {"garbage.bin", "ec.p8enc.pem", kPassword, kStatusNotACertificate},
  };
  for (const tCase& c : cases) {
    SCOPED_TRACE(std::string(c.certificate) + " + " + c.key + " / " + c.password);
    FreshDatabase();
    tRepoPtr repo = OpenRepo();
    ASSERT_NE(repo, nullptr);
    tav::Guid id;
    EXPECT_EQ(repo->AddCertificateWithKey(Material(c.certificate).c_str(), Material(c.key).c_str(), c.password, id),
              c.status);
    const std::vector<tListedCertificate> listed = List(*repo);
    if (c.status == kStatusOk) {
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].id, id);
      EXPECT_EQ(listed[0].type, certificateManagement::kCertificateTypeClient);
    } else {
      EXPECT_TRUE(listed.empty());
    }
  }
}

TEST_P(PrivateKeyTest, KeyAtRestOpensOnlyWithThePasswordAndHidesTheClearKey) {
  tRepoPtr repo = OpenRepo();
  tav::Guid id;
  ASSERT_EQ(repo->AddCertificateWithKey(Material("rsa.pem").c_str(), Material("rsa.trad.pem").c_str(), kPassword, id),
            kStatusOk);
  repo.reset();
  const tStoredMaterial stored = ReadStored(DatabaseFile(), id);
  ASSERT_FALSE(stored.key_at_rest.empty());

  tPkeyPtr clear = ReadClearKey(Material("rsa.key"));
  ASSERT_NE(clear, nullptr);
  tPkeyPtr opened;
  ASSERT_EQ(internal::DecryptKeyAtRest(stored.key_at_rest, kPassword, std::strlen(kPassword), opened), kStatusOk);
  EXPECT_EQ(EVP_PKEY_eq(opened.get(), clear.get()), 1);
  EXPECT_EQ(ClearPkcs8(opened.get()), ClearPkcs8(clear.get()));
  EXPECT_EQ(internal::DecryptKeyAtRest(stored.key_at_rest, "wrong", 5, opened), kStatusWrongPassword);

  // PBES2 with PBKDF2-HMAC-SHA256 and AES-256-CBC, as OpenSSL itself reads it.
  const unsigned char* p = stored.key_at_rest.data();
  internal::tX509SigPtr sig(d2i_X509_SIG(nullptr, &p, static_cast<long>(stored.key_at_rest.size())));
  ASSERT_NE(sig, nullptr);
  const X509_ALGOR* algorithm = nullptr;
  X509_SIG_get0(sig.get(), &algorithm, nullptr);
  const ASN1_OBJECT* object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  EXPECT_EQ(OBJ_obj2nid(object), NID_pbes2);
  const std::string der_path = TempPath("at-rest.der");
  WriteFileBytes(der_path, std::string(stored.key_at_rest.begin(), stored.key_at_rest.end()));
  std::string dump;
  ASSERT_EQ(RunCommand(Quote(CERTSTORE_TEST_OPENSSL) + " asn1parse -inform DER -in " + Quote(der_path), &dump), 0);
  for (const char* expected : {"PBKDF2", "hmacWithSHA256", "aes-256-cbc"}) {
    EXPECT_NE(dump.find(expected), std::string::npos) << expected << "\n" << dump;
  }
  std::string decoded;
  EXPECT_EQ(RunCommand(Quote(CERTSTORE_TEST_OPENSSL) + " pkcs8 -inform DER -in " + Quote(der_path) + " -passin " +
                    Quote(std::string("pass:") + kPassword) + " -outform DER",
                &decoded),
            0);
  EXPECT_EQ(std::vector<std::uint8_t>(decoded.begin(), decoded.end()), ClearPkcs8(clear.get()));

  // Neither the clear key nor the password appears anywhere in the file.
  const std::string file = ReadFileBytes(DatabaseFile());
  const std::vector<std::uint8_t> bytes(file.begin(), file.end());
  EXPECT_FALSE(Contains(bytes, ClearPkcs8(clear.get())));
  BIGNUM* d = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(clear.get(), "d", &d), 1);
  std::vector<std::uint8_t> exponent(static_cast<std::size_t>(BN_num_bytes(d)));
  BN_bn2bin(d, exponent.data());
  BN_free(d);
  EXPECT_FALSE(Contains(bytes, std::vector<std::uint8_t>(exponent.begin(), exponent.begin() + 32)));
  EXPECT_FALSE(Contains(bytes, std::vector<std::uint8_t>(kPassword, kPassword + std::strlen(kPassword))));
}

TEST_P(PrivateKeyTest, ChainIsKeptBehindItsFirstCertificate) {
  tRepoPtr repo = OpenRepo();
  tav::Guid id;
  ASSERT_EQ(repo->AddCertificateWithKey(Material("chain.pem").c_str(), Material("ec.p8.der").c_str(), kPassword, id),
            kStatusOk);
  const std::vector<tListedCertificate> listed = List(*repo);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].subject.fields[0], "Chain Leaf");
  EXPECT_EQ(listed[0].issuer.fields[0], "Chain CA");
  repo.reset();
  const tStoredMaterial stored = ReadStored(DatabaseFile(), id);
  const std::string ca = ReadFileBytes(Material("chainca.pem"));
  const std::string leaf = ReadFileBytes(Material("leaf.pem"));
  const auto der_of = [](const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x509 = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char* out = nullptr;
    const int length = i2d_X509(x509, &out);
    std::vector<std::uint8_t> der(out, out + length);
    OPENSSL_free(out);
    X509_free(x509);
    return der;
  };
  EXPECT_EQ(stored.der, der_of(leaf));
  ASSERT_EQ(stored.chain.size(), 1u);
  EXPECT_EQ(stored.chain[0], der_of(ca));
}

TEST_P(PrivateKeyTest, RemovalTakesTheKeyAndChainWithIt) {
  tRepoPtr repo = OpenRepo();
  tav::Guid id;
  ASSERT_EQ(repo->AddCertificateWithKey(Material("chain.pem").c_str(), Material("ec.p8.der").c_str(), kPassword, id),
            kStatusOk);
  ASSERT_EQ(repo->RemoveCertificate(id), kStatusOk);
  for (const char* table : {"certificate", "private_key", "chain_certificate"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(RawQuery(std::string("SELECT count(*) FROM ") + table), "0");
  }
}

}  // namespace
}  // namespace zr::certstore::testing
