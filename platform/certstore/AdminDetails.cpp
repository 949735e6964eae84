// zrcertstor-admin show and export: one certificate's details as lines of
// "label: value", and the certificate with its chain as PEM (never a key).


#include <cstdio>
#include <ctime>
#include <string>

#include "platform/certstore/AdminCommands.h"
#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/LineText.h"
#include "platform/certstore/tCertificateDetailsRepo.h"
#include "tav/Exception.h"

namespace zr::certstore::admin {
namespace {

// Each byte is widened through unsigned char, so one above 0x7F becomes 0x80 to 0xFF instead of a
// negative unit. The tav::Guid constructor answers malformed text by throwing, which is turned
// into false here; the throw comes before the assignment, so id then keeps its old value.
bool ParseIdentifier(const char* text, tav::Guid& id) {
  tav::WideStringBase wide;
  for (const char* p = text; *p != '\0'; ++p) {
    const wchar_t unit = static_cast<unsigned char>(*p);
    wide.Append(&unit, 1);
  }
  try {
    id = tav::Guid(wide);
    return true;
  } catch (const tav::exception::Exception&) {
    return false;
  }
}

// Narrows each wide unit to one char, which loses nothing only as long as the text form stays
// ASCII.
std::string IdText(const tav::Guid& id) {
  tav::WideStringBase wide;
  id.ToString(wide);
  return std::string(wide.Begin(), wide.End());  // ASCII only
}

// A certificate may hold line breaks and control characters in any text.
void Line(const char* label, const std::string& value) {
  const std::string shown = internal::EscapeForLine(value);
  // An empty value prints the label alone, without the padding that would otherwise end the line
  // in blanks.
  if (shown.empty()) {
    std::printf("%s\n", label);
  } else {
    // The longest fixed label, "Authority key identifier:", has 25 characters, so values line up
    // in one column. A longer attribute label is not cut; it pushes its value to the right.
    std::printf("%-26s %s\n", label, shown.c_str());
  }
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    out += (out.empty() ? "" : ", ") + item;
  }
  return out;
}

// The leading blank lets the result be appended straight to a value; when not critical it adds
// nothing.
std::string Critical(bool critical) { return critical ? " (critical)" : ""; }

void Print(const tCertificateDetails& d) {
  Line("Identifier:", IdText(d.id));
  Line("Type:", d.type == 1 ? "trusted" : d.type == 2 ? "client" : "unknown");
  Line("Version:", std::to_string(d.version));
  Line("Serial number:", d.serial);
  Line("Signature algorithm:", d.signature_type);
  Line("Valid from:", d.not_before);
  Line("Valid until:", d.not_after);
  Line("SHA-256 fingerprint:", d.sha256);
  Line("SHA-1 fingerprint:", d.sha1);
  Line("Subject:", d.subject.text);
  for (const tNameAttribute& attribute : d.subject.attributes) {
    // The temporary label string lives until the call ends, so its c_str() stays valid inside
    // Line.
    Line(("  " + attribute.name + ":").c_str(), attribute.value);
  }
  Line("Issuer:", d.issuer.text);
  for (const tNameAttribute& attribute : d.issuer.attributes) {
    Line(("  " + attribute.name + ":").c_str(), attribute.value);
  }
  if (!d.alternative_names.empty()) {
    // Serves as a heading: unless the extension is critical the value is empty and Line prints
    // just the label.
    Line("Alternative names:", Critical(d.alternative_names_critical));
    for (const tAlternativeName& name : d.alternative_names) {
      Line(("  " + name.kind + ":").c_str(), name.value);
    }
  }
  std::string key = d.key_algorithm;
  // Zero means the algorithm fixes the size, so no size is shown. An EC key can read
  // "id-ecPublicKey, 256 bits, prime256v1".
  if (d.key_bits > 0) {
    key += ", " + std::to_string(d.key_bits) + " bits";
  }
  if (!d.key_curve.empty()) {
    key += ", " + d.key_curve;
  }
  Line("Public key:", key);
  // The presence flag decides, not the list, so an extension whose list came out empty still gets
  // its line.
  if (d.key_usage_present) {
    Line("Key usage:", Joined(d.key_usage) + Critical(d.key_usage_critical));
  }
  if (d.extended_key_usage_present) {
    Line("Extended key usage:", Joined(d.extended_key_usage) + Critical(d.extended_key_usage_critical));
  }
  if (d.basic_constraints_present) {
    std::string constraints = d.is_ca ? "CA" : "not a CA";
    // -1 stands for no limit while 0 is a real limit, hence >= 0. A critical CA extension with
    // limit 0 prints "CA, path length 0 (critical)".
    if (d.path_length >= 0) {
      constraints += ", path length " + std::to_string(d.path_length);
    }
    Line("Basic constraints:", constraints + Critical(d.basic_constraints_critical));
  }
  if (!d.subject_key_id.empty()) {
    Line("Subject key identifier:", d.subject_key_id);
  }
  if (!d.authority_key_id.empty()) {
    Line("Authority key identifier:", d.authority_key_id);
  }
  Line("Private key stored:", d.has_private_key ? "yes" : "no");
  for (const tChainCertificate& link : d.chain) {
    Line("Chain certificate:", link.subject + " (SHA-256 " + link.sha256 + ", until " + link.not_after + ")");
  }
  Line("Self-signed:", d.self_signed ? "yes" : "no");
  Line("Issuer in the store:", d.issuer_in_store ? IdText(d.issuer_id) : "none");
  // The conditional operator binds weaker than +, so the reason and depth belong to the "no"
  // branch alone.
  Line("Verifies:", d.verified ? "yes" : "no: " + d.verify_error + " (depth " +
                                              std::to_string(d.verify_error_depth) + ")");
  Line("Findings:", d.findings.empty() ? "none" : Joined(d.findings));
}

// The store named by the environment, and the identifier in the one or two
// arguments; 0 when both are there, else the exit status to end with.
int Prepare(int argc, char** argv, int most, const char* usage,
            std::unique_ptr<internal::tCertificateStore>& store, tav::Guid& id) {
  if (argc < 1 || argc > most) {
    std::fprintf(stderr, "usage: zrcertstor-admin %s\n", usage);
    return 2;
  }
  // The identifier is checked before the store is opened, so a mistyped one ends with 2, the usage
  // status, without touching the store; a store that cannot be opened ends with 1.
  if (!ParseIdentifier(argv[0], id)) {
    std::fprintf(stderr, "zrcertstor-admin: not an identifier: %s\n", argv[0]);
    return 2;
  }
  std::string reason;
  store = OpenExistingStore(reason);
  if (store == nullptr) {
    std::fprintf(stderr, "zrcertstor-admin: %s\n", reason.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int Show(int argc, char** argv) {
  std::unique_ptr<internal::tCertificateStore> store;
  tav::Guid id;
  if (const int exit = Prepare(argc, argv, 1, "show {IDENTIFIER}", store, id); exit != 0) {
    return exit;
  }
  tCertificateDetails details;
  const std::int32_t status = DetailsOf(*store, static_cast<std::int64_t>(std::time(nullptr)), id, details);
  if (status != kStatusOk) {
    return Fail(status);
  }
  Print(details);
  // stdout is buffered, so a full disk or a closed pipe may show only at the flush; it then
  // becomes exit status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int Export(int argc, char** argv) {
  std::unique_ptr<internal::tCertificateStore> store;
  tav::Guid id;
  if (const int exit = Prepare(argc, argv, 2, "export {IDENTIFIER} [PEM-FILE]", store, id); exit != 0) {
    return exit;
  }
  // The whole PEM text is fetched before the output is opened, because mode "w" truncates: an
  // unknown identifier leaves an existing file as it was.
  std::string pem;
  const std::int32_t status = PemOf(*store, id, pem);
  if (status != kStatusOk) {
    return Fail(status);
  }
  // A null path stands for stdout from here on. As stdout is not null, perror below is reached
  // only with a real path.
  const char* path = argc == 2 ? argv[1] : nullptr;
  std::FILE* out = path == nullptr ? stdout : std::fopen(path, "w");
  if (out == nullptr) {
    std::perror(path);
    return 1;
  }
  const bool written = std::fwrite(pem.data(), 1, pem.size(), out) == pem.size() && std::fflush(out) == 0;
  // A named file is closed whether or not the write succeeded, and a failing close counts as a
  // failed export. stdout is left open.
  if (path != nullptr && std::fclose(out) != 0) {
    return 1;
  }
  return written ? 0 : 1;
}

}  // namespace zr::certstore::admin
