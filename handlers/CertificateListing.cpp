#include "handlers/internal/CertificateListing.h"

#include <cstdio>

#include "tav/Guid.h"
#include "tav/SafeInteger.h"
#include "xml/XMLElement.h"
#include "xml/internal/XMLTreeAccess.h"

namespace zr::certificateManagement::internal {
namespace {

const char* TypeWord(std::int32_t type) {
  switch (type) {
    case kCertificateTypeTrusted:
      return "trusted";
    case kCertificateTypeClient:
      return "client";
    default:
      return "unknown";
  }
}

// Two upper-case hex digits per byte, ":" between bytes.
tav::String SerialText(const tav::ByteArray& serial) {
  const std::uint32_t count = serial.Count();
  tav::String text;
  text.Reserve(tav::SafeInteger(count).TimesElementSize(3).Get());
  for (std::uint32_t i = 0; i < count; ++i) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(serial[i]));
    text.Append(digits);
    if (i + 1 != count) {
      text.Append(":", 1);
    }
  }
  return text;
}

// Appends `child` as the last child of `parent`. Moving leaves `child`
// holding nothing of use; if the list node cannot be allocated, `parent` is
// unchanged either way.
void Join(tXMLElement& parent, tXMLElement& child, tElementTransfer transfer) {
  if (transfer == tElementTransfer::kCopy) {
    parent.AddChild(child);
    return;
  }
  tXMLElementList& children = tXMLTreeAccess::Children(parent);
  children.emplace_back();
  tXMLTreeAccess::Swap(children.back(), child);
}

tXMLElement DescribeName(const char* element_name, const iCertificateName& name,
                         tElementTransfer transfer) {
  tXMLElement element(element_name);
  const struct {
    const char* child;
    tav::String (iCertificateName::*text)() const;
  } parts[] = {
      {"cn", &iCertificateName::GetCommonName},
      {"c", &iCertificateName::GetCountry},
      {"st", &iCertificateName::GetStateOrProvince},
      {"l", &iCertificateName::GetLocality},
      {"o", &iCertificateName::GetOrganization},
      {"ou", &iCertificateName::GetOrganizationalUnit},
  };
  for (const auto& part : parts) {
    tXMLElement child(tav::String(part.child), (name.*part.text)());
    Join(element, child, transfer);
  }
  return element;
}

tXMLElement DescribeCertificate(const iCertificate& certificate, tElementTransfer transfer) {
  tXMLElement element("certificate");
  element.SetAttribute("type", TypeWord(certificate.GetCertificateType()));
  element.SetAttributeFormatted("version", "%d", certificate.GetCertificateVersion());
  element.SetAttribute("notBefore", certificate.GetNotBefore());
  element.SetAttribute("notAfter", certificate.GetNotAfter());
  element.SetAttribute("signatureType", certificate.GetSignatureType());
  element.SetAttribute("serialNumber", SerialText(certificate.GetSerialNumber()));
  element.SetAttribute("builtIn", "no");
  tav::WideStringBase id;
  certificate.GetCertificateId().ToString(id);
  element.SetAttribute("certID", tav::String(id));
  tXMLElement issuer = DescribeName("issuer", certificate.GetIssuerName(), transfer);
  Join(element, issuer, transfer);
  tXMLElement subject = DescribeName("subject", certificate.GetSubjectName(), transfer);
  Join(element, subject, transfer);
  return element;
}

}  // namespace

void DescribeCertificates(iCertificate* const* begin, iCertificate* const* end,
                          tElementTransfer transfer, tXMLDocument& response) {
  tXMLElement certificates("certificates");
  for (iCertificate* const* it = begin; it != end; ++it) {
    tXMLElement certificate = DescribeCertificate(**it, transfer);
    Join(certificates, certificate, transfer);
  }
  if (transfer == tElementTransfer::kCopy) {
    response.GetRoot() = certificates;
  } else {
    // The prepared root goes with `certificates`; nothing can fail here.
    tXMLTreeAccess::Swap(response.GetRoot(), certificates);
  }
}

}  // namespace zr::certificateManagement::internal
