#include "handlers/internal/CertificateListing.h"

#include <cstdio>

#include "tav/Guid.h"
#include "tav/SafeInteger.h"
#include "xml/XMLElement.h"
#include "xml/internal/XMLTreeAccess.h"

namespace zr::certificateManagement::internal {
namespace {

// Every name the listing writes, made once per listing rather than once per
// element or attribute: a string always allocates, and a certificate uses
// twenty-odd of them.
struct tListingNames {
  const tav::String certificates{"certificates"};
  const tav::String certificate{"certificate"};
  const tav::String issuer{"issuer"};
  const tav::String subject{"subject"};
  const tav::String type{"type"};
  const tav::String version{"version"};
  const tav::String not_before{"notBefore"};
  const tav::String not_after{"notAfter"};
  const tav::String signature_type{"signatureType"};
  const tav::String serial_number{"serialNumber"};
  const tav::String built_in{"builtIn"};
  const tav::String cert_id{"certID"};
  const tav::String trusted{"trusted"};
  const tav::String client{"client"};
  const tav::String unknown{"unknown"};
  const tav::String no{"no"};
  // In the order the name's children are written.
  const struct {
    tav::String child;
    tav::String (iCertificateName::*text)() const;
  } name_parts[6] = {
      {"cn", &iCertificateName::GetCommonName},
      {"c", &iCertificateName::GetCountry},
      {"st", &iCertificateName::GetStateOrProvince},
      {"l", &iCertificateName::GetLocality},
      {"o", &iCertificateName::GetOrganization},
      {"ou", &iCertificateName::GetOrganizationalUnit},
  };

  const tav::String& TypeWord(std::int32_t type) const noexcept {
    switch (type) {
      case kCertificateTypeTrusted:
        return trusted;
      case kCertificateTypeClient:
        return client;
      default:
        return unknown;
    }
  }
};

// Two upper-case hex digits per byte, ":" between bytes. Copying formats
// each byte with "%02X" as the listing's steps are written; moving spells
// the same digits from a table, without a formatting call per byte.
tav::String SerialText(const tav::ByteArray& serial, tElementTransfer transfer) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::uint32_t count = serial.Count();
  tav::String text;
  text.Reserve(tav::SafeInteger(count).TimesElementSize(3).Get());
  // Bytes are spelled into a small buffer and appended a run at a time.
  char run[3 * 32];
  std::uint32_t used = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i != 0) {
      run[used++] = ':';
    }
    if (transfer == tElementTransfer::kCopy) {
      char digits[16];
      std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(serial[i]));
      run[used++] = digits[0];
      run[used++] = digits[1];
    } else {
      run[used++] = kDigits[serial[i] >> 4];
      run[used++] = kDigits[serial[i] & 0x0F];
    }
    if (used > sizeof run - 3) {
      text.Append(run, used);
      used = 0;
    }
  }
  text.Append(run, used);
  return text;
}

// Appends a child named `name` to `parent`, described by `describe`. Copying
// describes a child of its own and appends a copy, as AddChild does; moving
// describes the child where it will stay, which allocates and touches each
// element once. Should `describe` fail, a moved child stays behind half
// described: the listing drops the whole tree then.
template <class Describe>
void AddChild(tXMLElement& parent, const tav::String& name, tElementTransfer transfer,
              Describe&& describe) {
  if (transfer == tElementTransfer::kCopy) {
    tXMLElement child(name);
    describe(child);
    parent.AddChild(child);
    return;
  }
  describe(tXMLTreeAccess::Children(parent).emplace_back(name));
}

void DescribeName(const tListingNames& names, const iCertificateName& name,
                  tElementTransfer transfer, tXMLElement& element) {
  for (const auto& part : names.name_parts) {
    if (transfer == tElementTransfer::kCopy) {
      element.AddChild(tXMLElement(part.child, (name.*part.text)()));
    } else {
      tXMLTreeAccess::Children(element).emplace_back(part.child, (name.*part.text)());
    }
  }
}

void DescribeCertificate(const tListingNames& names, const iCertificate& certificate,
                         tElementTransfer transfer, tav::WideStringBase& id,
                         tXMLElement& element) {
  element.SetAttribute(names.type, names.TypeWord(certificate.GetCertificateType()));
  if (transfer == tElementTransfer::kCopy) {
    element.SetAttributeFormatted(names.version, "%d", certificate.GetCertificateVersion());
  } else {
    // "%d" of a 32-bit value always fits: one formatting pass, no buffer to
    // allocate.
    char version[16];
    std::snprintf(version, sizeof version, "%d", certificate.GetCertificateVersion());
    element.SetAttribute(names.version, tav::String(version));
  }
  element.SetAttribute(names.not_before, certificate.GetNotBefore());
  element.SetAttribute(names.not_after, certificate.GetNotAfter());
  element.SetAttribute(names.signature_type, certificate.GetSignatureType());
  element.SetAttribute(names.serial_number, SerialText(certificate.GetSerialNumber(), transfer));
  element.SetAttribute(names.built_in, names.no);
  certificate.GetCertificateId().ToString(id);
  element.SetAttribute(names.cert_id, tav::String(id));
  AddChild(element, names.issuer, transfer, [&](tXMLElement& issuer) {
    DescribeName(names, certificate.GetIssuerName(), transfer, issuer);
  });
  AddChild(element, names.subject, transfer, [&](tXMLElement& subject) {
    DescribeName(names, certificate.GetSubjectName(), transfer, subject);
  });
}

}  // namespace

void DescribeCertificates(iCertificate* const* begin, iCertificate* const* end,
                          tElementTransfer transfer, tXMLDocument& response) {
  const tListingNames names;
  tXMLElement certificates(names.certificates);
  // One text buffer for every identifier: each text replaces the last.
  tav::WideStringBase id;
  for (iCertificate* const* it = begin; it != end; ++it) {
    AddChild(certificates, names.certificate, transfer, [&](tXMLElement& certificate) {
      DescribeCertificate(names, **it, transfer, id, certificate);
    });
  }
  if (transfer == tElementTransfer::kCopy) {
    response.GetRoot() = certificates;
  } else {
    // The prepared root goes with `certificates`; nothing can fail here.
    tXMLTreeAccess::Swap(response.GetRoot(), certificates);
  }
}

}  // namespace zr::certificateManagement::internal
