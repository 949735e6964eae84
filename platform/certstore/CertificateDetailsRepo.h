#pragma once

// The store's second interface, for readers that need more of a certificate
// than the listing carries: fingerprints, whole names, alternative names, the
// key, extensions, the chain, findings, the stored issuer and the outcome of
// verification. The certificate plug-in does not use it; GetCertificateRepo
// stays as it is.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tav/Guid.h"

namespace zr::certstore {

// One attribute of a distinguished name, in the certificate's order.
struct tNameAttribute {
  std::string name;   // OpenSSL's short name ("CN", "OU", "emailAddress"), else the dotted OID
  std::string value;  // UTF-8
};

struct tDistinguishedName {
  std::string text;  // RFC 4514 (last RDN first), UTF-8
  std::vector<tNameAttribute> attributes;
};

// One subject alternative name, in the extension's order.
struct tAlternativeName {
  std::string kind;   // "DNS", "IP", "email", "URI", else OpenSSL's label ("DirName", "othername", …)
  std::string value;  // as OpenSSL's text output shows it
};

// One certificate stored with a client certificate, in upload order.
struct tChainCertificate {
  std::string subject;  // RFC 4514
  std::string issuer;   // RFC 4514
  std::string sha256;
  std::string not_after;
};

// Every text is UTF-8 and holds only characters XML 1.0 allows. Fingerprints
// and key identifiers are upper-case hex pairs joined by ":".
struct tCertificateDetails {
  tav::Guid id;
  std::int32_t type = 0;  // 1 trusted, 2 client
  std::int32_t version = 0;
  std::string serial;          // hex pairs joined by ":"
  std::string signature_type;  // the algorithm's long name
  std::string not_before;      // ISO 8601 UTC
  std::string not_after;
  std::string sha256;
  std::string sha1;
  tDistinguishedName subject;
  tDistinguishedName issuer;
  bool alternative_names_critical = false;
  std::vector<tAlternativeName> alternative_names;
  std::string key_algorithm;  // OpenSSL's name of the key's algorithm object
  std::int32_t key_bits = 0;  // 0 where the algorithm fixes the size (Ed25519, Ed448)
  std::string key_curve;      // named curve of an EC key, else empty
  bool key_usage_present = false;
  bool key_usage_critical = false;
  std::vector<std::string> key_usage;  // OpenSSL's names, in bit order
  bool extended_key_usage_present = false;
  bool extended_key_usage_critical = false;
  std::vector<std::string> extended_key_usage;  // long names, else dotted OIDs
  bool basic_constraints_present = false;
  bool basic_constraints_critical = false;
  bool is_ca = false;
  std::int32_t path_length = -1;  // -1: no limit
  std::string subject_key_id;
  std::string authority_key_id;
  bool has_private_key = false;
  std::vector<tChainCertificate> chain;
  // Words for an administrator: "expired", "not-yet-valid", "weak-rsa-key",
  // "sha1-signature", "md5-signature", "version-1-ca".
  std::vector<std::string> findings;
  bool self_signed = false;
  // Another stored certificate whose key verifies this one's signature.
  bool issuer_in_store = false;
  tav::Guid issuer_id;
  // Against the trusted certificates as anchors, at the time of the answer,
  // the stored chain as intermediates.
  bool verified = false;
  std::string verify_error;  // OpenSSL's reason when not verified
  std::int32_t verify_error_depth = 0;
};

// One database connection. Operations return 0 or a status of
// CertStoreStatus.h (kStatusNotFound, kStatusDatabaseError) and raise only
// std::bad_alloc. One object is for one thread at a time.
class iCertificateDetailsRepo {
 public:
  virtual ~iCertificateDetailsRepo() = default;
  // `details` is left unspecified on failure.
  virtual std::int32_t GetDetails(const tav::Guid& id, tCertificateDetails& details) = 0;
  // Every certificate in the order of addition, from one snapshot. The
  // object handed to `visit` is reused from call to call.
  virtual std::int32_t ForEachDetails(const std::function<void(const tCertificateDetails&)>& visit) = 0;
  // The certificate as PEM, followed by its stored chain. Never a key.
  virtual std::int32_t GetPem(const tav::Guid& id, std::string& pem) = 0;
};

}  // namespace zr::certstore

// Hands out a repository the caller deletes, or sets *repo to null and
// returns kStatusDatabaseError when the database cannot be opened.
extern "C" std::int32_t GetCertificateDetailsRepo(zr::certstore::iCertificateDetailsRepo** repo);
