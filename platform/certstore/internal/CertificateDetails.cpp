/*
 * Turns a parsed X.509 certificate into the details record readers get, and packs that record into
 * bytes and back. DeriveDetails does the OpenSSL work once, with helpers that each fill one part;
 * EncodeDetails and DecodeDetails then carry the result through a compact binary form. What
 * depends on the clock stays out of the encoded findings and is added by AddFindingsOfTheMoment
 * from the two stored validity bounds. Helpers that meet an unreadable part mostly leave it empty
 * and clear OpenSSL's per-thread error queue, so later calls do not see stale errors.
 */
#include "platform/certstore/internal/CertificateDetails.h"

#include <cstring>
#include <memory>

#include <openssl/asn1.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateFile.h"
#include "platform/certstore/internal/OpenSslHandles.h"
#include "platform/certstore/internal/TextSanitizer.h"

namespace zr::certstore::internal {
namespace {

// What a memory BIO holds, sanitised.
std::string BioText(BIO* bio) {
  // The pointer refers to the BIO's own buffer, so the text is copied out before the BIO is freed.
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? SanitizeText(data, static_cast<std::size_t>(length)) : std::string();
}

tBioPtr NewMemoryBio() {
  tBioPtr bio(BIO_new(BIO_s_mem()));
  if (bio == nullptr) {
    throw std::bad_alloc();
  }
  return bio;
}

std::string ObjectText(const ASN1_OBJECT* object, bool numeric) {
  char text[256];
  const int length = object == nullptr ? -1 : OBJ_obj2txt(text, sizeof text, object, numeric ? 1 : 0);
  // OBJ_obj2txt returns the length the full text needs, so a value of 256 or more means it was
  // cut; an empty text is returned rather than a truncated name.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof text) {
    return std::string();
  }
  return SanitizeText(text, static_cast<std::size_t>(length));
}

// Converts from whatever string type the certificate used. A negative length means that conversion
// failed and nothing was allocated; on success the buffer belongs to this function and is freed
// after copying.
std::string StringText(const ASN1_STRING* value) {
  if (value == nullptr) {
    return std::string();
  }
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) {
    ERR_clear_error();
    // Undecodable in its own type: what can be shown of its bytes.
    return SanitizeText(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        static_cast<std::size_t>(ASN1_STRING_length(value)));
  }
  std::string text = SanitizeText(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

// RFC 4514 with UTF-8 left as it is rather than escaped byte by byte.
std::string NameText(const X509_NAME* name) {
  tBioPtr bio = NewMemoryBio();
  // The RFC 2253 flags print the last RDN first, the reverse of the attribute list built by
  // DescribeName.
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    ERR_clear_error();
    return std::string();
  }
  return BioText(bio.get());
}

void DescribeName(const X509_NAME* name, tDistinguishedName& out) {
  out.text = NameText(name);
  out.attributes.clear();
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
    const int nid = OBJ_obj2nid(object);
    // OpenSSL has a short name even for NID_undef, "UNDEF", so that case is singled out and the
    // dotted OID is shown instead.
    const char* short_name = nid == NID_undef ? nullptr : OBJ_nid2sn(nid);
    out.attributes.push_back(tNameAttribute{short_name != nullptr ? short_name : ObjectText(object, true),
                                            StringText(X509_NAME_ENTRY_get_data(entry))});
  }
}

// Reads the time as UTC, whatever the process's time zone. A missing or unparsable time gives 0,
// which TimeText shows as 1970-01-01T00:00:00Z.
std::int64_t Seconds(const ASN1_TIME* time) {
  struct tm parts {};
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
    return 0;
  }
  return static_cast<std::int64_t>(timegm(&parts));
}

std::string TimeText(std::int64_t seconds) {
  const time_t value = static_cast<time_t>(seconds);
  struct tm parts {};
  gmtime_r(&value, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Common name kinds are read directly as strings; the rest take OpenSSL's own wording. Entries are
// appended, so the list must be empty on entry, as it is after the reset in DeriveDetails.
void DescribeAlternativeNames(X509* x509, tCertificateDetails& details) {
  int critical = -1;
  GENERAL_NAMES* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509, NID_subject_alt_name, &critical, nullptr));
  // critical is 1 only for a critical extension; it is 0 for an ordinary one and negative when the
  // extension is absent or occurs more than once.
  details.alternative_names_critical = critical == 1;
  if (names == nullptr) {
    return;
  }
  // Frees the list and its entries on every way out, including an exception from push_back. The
  // values read in the loop point into it and must not be freed singly.
  const std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> owned(names, GENERAL_NAMES_free);
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    const void* value = GENERAL_NAME_get0_value(name, &type);
    switch (type) {
      case GEN_DNS:
        details.alternative_names.push_back({"DNS", StringText(static_cast<const ASN1_STRING*>(value))});
        break;
      case GEN_EMAIL:
        details.alternative_names.push_back({"email", StringText(static_cast<const ASN1_STRING*>(value))});
        break;
      case GEN_URI:
        details.alternative_names.push_back({"URI", StringText(static_cast<const ASN1_STRING*>(value))});
        break;
      default: {
        // OpenSSL's own label and spelling, as its text output shows them:
        // addresses in its form, directory names in its one-line form.
        STACK_OF(CONF_VALUE)* values = i2v_GENERAL_NAME(nullptr, const_cast<GENERAL_NAME*>(name), nullptr);
        // A null list has the count -1, so a name OpenSSL cannot render simply adds nothing.
        for (int k = 0; k < sk_CONF_VALUE_num(values); ++k) {
          const CONF_VALUE* value = sk_CONF_VALUE_value(values, k);
          const std::string label = value->name != nullptr ? value->name : "";
          details.alternative_names.push_back({label == "IP Address" ? std::string("IP") : SanitizeText(label),
                                               SanitizeText(value->value != nullptr ? value->value : "")});
        }
        sk_CONF_VALUE_pop_free(values, X509V3_conf_free);
        ERR_clear_error();
      }
    }
  }
}

void DescribeKey(X509* x509, tCertificateDetails& details) {
  // The algorithm is read from the key's header, not from the decoded key, so it is known even
  // when the key itself cannot be decoded and the function returns early.
  ASN1_OBJECT* algorithm = nullptr;
  X509_PUBKEY_get0_param(&algorithm, nullptr, nullptr, nullptr, X509_get_X509_PUBKEY(x509));
  details.key_algorithm = ObjectText(algorithm, false);
  EVP_PKEY* key = X509_get0_pubkey(x509);
  if (key == nullptr) {
    ERR_clear_error();
    return;
  }
  const int id = EVP_PKEY_get_base_id(key);
  // For these two key_bits stays 0, which readers take as a size fixed by the algorithm.
  if (id != EVP_PKEY_ED25519 && id != EVP_PKEY_ED448) {
    details.key_bits = EVP_PKEY_get_bits(key);
  }
  if (id == EVP_PKEY_EC) {
    char group[80];
    std::size_t length = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1) {
      details.key_curve = SanitizeText(group, length);
    } else {
      ERR_clear_error();  // explicit parameters: no name to give
    }
  }
}

// The extension's text as OpenSSL prints it, split into its items.
std::vector<std::string> PrintedItems(X509_EXTENSION* extension) {
  // "Digital Signature, Key Encipherment" is cut at 17, and the next item starts at 19, past the
  // comma and blank. For the last item end is the text's size, so start moves beyond it and the
  // loop ends. A failed print gives an empty list.
  tBioPtr bio = NewMemoryBio();
  std::vector<std::string> items;
  if (X509V3_EXT_print(bio.get(), extension, 0, 0) != 1) {
    ERR_clear_error();
    return items;
  }
  const std::string text = BioText(bio.get());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(", ", start);
    if (end == std::string::npos) {
      end = text.size();
    }
    items.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return items;
}

void DescribeExtensions(X509* x509, tCertificateDetails& details) {
  if (const int index = X509_get_ext_by_NID(x509, NID_key_usage, -1); index >= 0) {
    X509_EXTENSION* extension = X509_get_ext(x509, index);
    // Presence is set before printing, so a key usage that cannot be printed still counts as
    // present, with no items.
    details.key_usage_present = true;
    details.key_usage_critical = X509_EXTENSION_get_critical(extension) == 1;
    details.key_usage = PrintedItems(extension);
  }
  int critical = -1;
  // Null covers an absent extension as well as one that cannot be decoded; both leave the flags
  // false. Otherwise the object belongs to this function and is freed below.
  if (EXTENDED_KEY_USAGE* usage =
          static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x509, NID_ext_key_usage, &critical, nullptr))) {
    details.extended_key_usage_present = true;
    details.extended_key_usage_critical = critical == 1;
    for (int i = 0; i < sk_ASN1_OBJECT_num(usage); ++i) {
      details.extended_key_usage.push_back(ObjectText(sk_ASN1_OBJECT_value(usage, i), false));
    }
    EXTENDED_KEY_USAGE_free(usage);
  }
  critical = -1;
  if (BASIC_CONSTRAINTS* constraints =
          static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x509, NID_basic_constraints, &critical, nullptr))) {
    details.basic_constraints_present = true;
    details.basic_constraints_critical = critical == 1;
    details.is_ca = constraints->ca != 0;
    std::int64_t value = 0;
    // A negative or unreadable length is no limit, as OpenSSL takes it.
    if (constraints->pathlen != nullptr && ASN1_INTEGER_get_int64(&value, constraints->pathlen) == 1 &&
        value >= 0) {
      // Larger limits are clamped to the field's range, so 5000000000 becomes 2147483647. With no
      // usable limit path_length keeps its default of -1.
      details.path_length = value > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(value);
    }
    BASIC_CONSTRAINTS_free(constraints);
  }
  // The identifier stays owned by the certificate, so it is only copied as hex; without the
  // extension the pointer is null and the field stays empty.
  if (const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(x509)) {
    details.subject_key_id = HexPairs(ASN1_STRING_get0_data(id), static_cast<std::size_t>(ASN1_STRING_length(id)));
  }
  if (const ASN1_OCTET_STRING* id = X509_get0_authority_key_id(x509)) {
    details.authority_key_id = HexPairs(ASN1_STRING_get0_data(id), static_cast<std::size_t>(ASN1_STRING_length(id)));
  }
  ERR_clear_error();
}

bool Fingerprint(X509* x509, const EVP_MD* digest, std::string& text) {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(x509, digest, bytes, &length) != 1) {
    ERR_clear_error();
    return false;
  }
  text = HexPairs(bytes, length);
  return true;
}

// Adds the findings that follow from the certificate alone and so may be stored with it. It reads
// version, type and self_signed from details, so those must be set before the call.
void AddKeptFindings(X509* x509, tCertificateDetails& details) {
  EVP_PKEY* key = X509_get0_pubkey(x509);
  // The bound is exclusive: an RSA key of 1024 bits is reported, one of 2048 is not.
  if (key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) < 2048) {
    details.findings.push_back("weak-rsa-key");
  }
  int digest = NID_undef;
  if (X509_get_signature_info(x509, &digest, nullptr, nullptr, nullptr) == 1) {
    if (digest == NID_sha1) {
      details.findings.push_back("sha1-signature");
    } else if (digest == NID_md5) {
      details.findings.push_back("md5-signature");
    }
  }
  // A version 1 certificate cannot say whether it is a CA; one that serves
  // as an anchor or signs itself is used as one anyway.
  if (details.version == 1 && (details.type == 1 || details.self_signed)) {
    details.findings.push_back("version-1-ca");
  }
  ERR_clear_error();
}

// The record: fields in a fixed order, integers little-endian, texts and
// lists prefixed by their length.
class tRecordWriter {
 public:
  // Keeps a reference to the caller's string and appends to it, so that string must outlive the
  // writer.
  explicit tRecordWriter(std::string& out) : out_(out) {}
  // Takes eight bytes whatever the value: 258 is written as 02 01 and six zero bytes, -1 as eight
  // FF bytes. Shifting the unsigned form keeps the sign out of it, and the result does not depend
  // on the machine's byte order.
  void Int(std::int64_t value) {
    for (int i = 0; i < 8; ++i) {
      out_.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
    }
  }
  // "CN" takes ten bytes: eight for the length 2, then the two letters. The length makes a
  // terminator needless, so a text may hold any byte.
  void Text(const std::string& text) {
    Int(static_cast<std::int64_t>(text.size()));
    out_.append(text);
  }
  void Texts(const std::vector<std::string>& texts) {
    Int(static_cast<std::int64_t>(texts.size()));
    for (const std::string& text : texts) {
      Text(text);
    }
  }

 private:
  std::string& out_;
};

// Reads what tRecordWriter wrote, without passing the end of the data. The first failure clears
// ok_ for good and reads go on giving harmless values, so a caller can read the whole record and
// check Ok() once at the end. It does not copy the data, which must outlive it.
class tRecordReader {
 public:
  tRecordReader(const void* data, std::size_t length)
      : p_(static_cast<const unsigned char*>(data)), end_(p_ + length) {}
  bool Ok() const { return ok_; }
  bool AtEnd() const { return p_ == end_; }
  std::int64_t Int() {
    // Compares the remaining length instead of advancing first, so no pointer is formed past the
    // end.
    if (end_ - p_ < 8) {
      ok_ = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      value |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
    }
    p_ += 8;
    return static_cast<std::int64_t>(value);
  }
  bool Bool() { return Int() != 0; }
  std::int32_t Int32() {
    const std::int64_t value = Int();
    // A value outside the range marks the record as bad; the narrowed result is still returned,
    // and counts for nothing once Ok() is false.
    if (value < INT32_MIN || value > INT32_MAX) {
      ok_ = false;
    }
    return static_cast<std::int32_t>(value);
  }
  // Assigns in place, so a reused object keeps its capacity.
  void Text(std::string& text) {
    const std::size_t length = Count();
    if (!ok_ || static_cast<std::size_t>(end_ - p_) < length) {
      ok_ = false;
      return;
    }
    text.assign(reinterpret_cast<const char*>(p_), length);
    p_ += length;
  }
  void Texts(std::vector<std::string>& texts) {
    // Every text takes at least its eight length bytes, so a valid list never has more entries
    // than bytes left, the bound Count enforces. After a failure Count gives 0 and the list
    // becomes empty.
    texts.resize(Count());
    for (std::string& text : texts) {
      Text(text);
    }
  }
  // A count no record of this length can hold fails the read before
  // anything is sized by it.
  std::size_t Count() {
    const std::int64_t value = Int();
    // Only bytes after the count are left to compare with: with 20 left, a count of 21 or a
    // negative one is refused.
    if (value < 0 || static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(end_ - p_)) {
      ok_ = false;
      return 0;
    }
    return static_cast<std::size_t>(value);
  }

 private:
  const unsigned char* p_;
  const unsigned char* end_;
  bool ok_ = true;
};

// ReadName takes the same fields in the same order; change the two together.
void WriteName(tRecordWriter& out, const tDistinguishedName& name) {
  out.Text(name.text);
  out.Int(static_cast<std::int64_t>(name.attributes.size()));
  for (const tNameAttribute& attribute : name.attributes) {
    out.Text(attribute.name);
    out.Text(attribute.value);
  }
}

void ReadName(tRecordReader& in, tDistinguishedName& name) {
  in.Text(name.text);
  name.attributes.resize(in.Count());
  for (tNameAttribute& attribute : name.attributes) {
    in.Text(attribute.name);
    in.Text(attribute.value);
  }
}

}  // namespace

// The bytes 0A FF become "0A:FF". The separator goes before each pair but the first, so no colon
// trails, and zero bytes give an empty text.
std::string HexPairs(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(count * 3);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) {
      text.push_back(':');
    }
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

// Fills derived from the certificate and the chain, whose pointers are only borrowed. On failure
// derived holds whatever had been filled by then. The identifier, the private key flag, the stored
// issuer and the verification result are not set here.
std::int32_t DeriveDetails(X509* x509, std::int32_t type, const std::vector<X509*>& chain,
                           tDerivedDetails& derived) {
  // The helpers append to lists and leave fields alone when an extension is absent, so leftovers
  // of an earlier certificate must go first.
  derived = tDerivedDetails();
  tCertificateDetails& details = derived.details;
  details.type = type;
  tCertificateFields fields;
  if (ExtractFields(x509, fields) != kStatusOk || !Fingerprint(x509, EVP_sha256(), details.sha256) ||
      !Fingerprint(x509, EVP_sha1(), details.sha1)) {
    return kStatusNotACertificate;
  }
  details.version = fields.version;
  details.serial = HexPairs(fields.serial.data(), fields.serial.size());
  details.signature_type = fields.signature_type;
  // The bounds are kept as seconds beside their texts, so that expiry can be judged later without
  // parsing.
  derived.not_before = Seconds(X509_get0_notBefore(x509));
  derived.not_after = Seconds(X509_get0_notAfter(x509));
  details.not_before = TimeText(derived.not_before);
  details.not_after = TimeText(derived.not_after);
  DescribeName(X509_get_subject_name(x509), details.subject);
  DescribeName(X509_get_issuer_name(x509), details.issuer);
  DescribeAlternativeNames(x509, details);
  DescribeKey(x509, details);
  DescribeExtensions(x509, details);
  // The argument 1 asks for the signature to be checked with the certificate's own key as well,
  // not just for matching names.
  details.self_signed = X509_self_signed(x509, 1) == 1;
  ERR_clear_error();
  // Comes after the version, type and self_signed are known, since the version 1 finding depends
  // on all three.
  AddKeptFindings(x509, details);
  for (X509* link : chain) {
    tChainCertificate entry;
    entry.subject = NameText(X509_get_subject_name(link));
    entry.issuer = NameText(X509_get_issuer_name(link));
    // The result is not checked: a chain entry without a fingerprint keeps an empty one and does
    // not fail the whole certificate.
    Fingerprint(link, EVP_sha256(), entry.sha256);
    entry.not_after = TimeText(Seconds(X509_get0_notAfter(link)));
    details.chain.push_back(std::move(entry));
  }
  return kStatusOk;
}

// The field order is the format: nothing names or tags a field, so each change here needs the same
// change in DecodeDetails, and records written before it no longer match. The identifier, type,
// private key flag, stored issuer and verification outcome are left out, so a reader must supply
// them separately.
void EncodeDetails(const tDerivedDetails& derived, std::string& record) {
  record.clear();
  tRecordWriter out(record);
  const tCertificateDetails& d = derived.details;
  out.Int(derived.not_before);
  out.Int(derived.not_after);
  out.Int(d.version);
  out.Text(d.serial);
  out.Text(d.signature_type);
  out.Text(d.not_before);
  out.Text(d.not_after);
  out.Text(d.sha256);
  out.Text(d.sha1);
  WriteName(out, d.subject);
  WriteName(out, d.issuer);
  // Flags take a full eight-byte integer like the other numbers; Bool reads any non-zero value as
  // true.
  out.Int(d.alternative_names_critical);
  out.Int(static_cast<std::int64_t>(d.alternative_names.size()));
  for (const tAlternativeName& name : d.alternative_names) {
    out.Text(name.kind);
    out.Text(name.value);
  }
  out.Text(d.key_algorithm);
  out.Int(d.key_bits);
  out.Text(d.key_curve);
  out.Int(d.key_usage_present);
  out.Int(d.key_usage_critical);
  out.Texts(d.key_usage);
  out.Int(d.extended_key_usage_present);
  out.Int(d.extended_key_usage_critical);
  out.Texts(d.extended_key_usage);
  out.Int(d.basic_constraints_present);
  out.Int(d.basic_constraints_critical);
  out.Int(d.is_ca);
  out.Int(d.path_length);
  out.Text(d.subject_key_id);
  out.Text(d.authority_key_id);
  out.Int(static_cast<std::int64_t>(d.chain.size()));
  for (const tChainCertificate& link : d.chain) {
    out.Text(link.subject);
    out.Text(link.issuer);
    out.Text(link.sha256);
    out.Text(link.not_after);
  }
  out.Texts(d.findings);
  out.Int(d.self_signed);
}

// Reads into the caller's object in place, so its strings and vectors can reuse their memory from
// record to record. Fields the record does not carry, such as id and type, keep their former
// values. After false the contents are a mix and must not be used.
bool DecodeDetails(const void* record, std::size_t length, tDerivedDetails& derived) {
  tRecordReader in(record, length);
  tCertificateDetails& d = derived.details;
  derived.not_before = in.Int();
  derived.not_after = in.Int();
  d.version = in.Int32();
  in.Text(d.serial);
  in.Text(d.signature_type);
  in.Text(d.not_before);
  in.Text(d.not_after);
  in.Text(d.sha256);
  in.Text(d.sha1);
  ReadName(in, d.subject);
  ReadName(in, d.issuer);
  d.alternative_names_critical = in.Bool();
  d.alternative_names.resize(in.Count());
  for (tAlternativeName& name : d.alternative_names) {
    in.Text(name.kind);
    in.Text(name.value);
  }
  in.Text(d.key_algorithm);
  d.key_bits = in.Int32();
  in.Text(d.key_curve);
  d.key_usage_present = in.Bool();
  d.key_usage_critical = in.Bool();
  in.Texts(d.key_usage);
  d.extended_key_usage_present = in.Bool();
  d.extended_key_usage_critical = in.Bool();
  in.Texts(d.extended_key_usage);
  d.basic_constraints_present = in.Bool();
  d.basic_constraints_critical = in.Bool();
  d.is_ca = in.Bool();
  d.path_length = in.Int32();
  in.Text(d.subject_key_id);
  in.Text(d.authority_key_id);
  // Count has already bounded the size by the bytes left, so a damaged record cannot ask for a
  // huge chain.
  d.chain.resize(in.Count());
  for (tChainCertificate& link : d.chain) {
    in.Text(link.subject);
    in.Text(link.issuer);
    in.Text(link.sha256);
    in.Text(link.not_after);
  }
  in.Texts(d.findings);
  d.self_signed = in.Bool();
  // Leftover bytes also fail the read: a longer record was written with another layout, even if
  // each single field could be read.
  return in.Ok() && in.AtEnd();
}

void AddFindingsOfTheMoment(const tDerivedDetails& derived, std::int64_t now,
                            std::vector<std::string>& findings) {
  // Both bounds belong to the validity period: at exactly not_after the certificate is not yet
  // expired, one second later it is.
  if (now > derived.not_after) {
    // Goes in front of the kept findings, so "weak-rsa-key" becomes "expired, weak-rsa-key" when
    // shown. Nothing is replaced, so a second call on the same list would add the word again.
    findings.insert(findings.begin(), "expired");
  } else if (now < derived.not_before) {
    findings.insert(findings.begin(), "not-yet-valid");
  }
}

}  // namespace zr::certstore::internal
