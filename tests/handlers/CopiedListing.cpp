/*
 * Builds the certificate listing as an XML tree in the most direct way, as a yardstick for the
 * handler's own listing. For each certificate it sets the attributes, adds the issuer and subject,
 * and copies the finished element into a list that finally becomes the response's root. The order
 * of the getter calls is part of the result, so statements here cannot be swapped freely.
 */
#include "tests/handlers/CopiedListing.h"

#include <cstdio>

#include "tav/Guid.h"
#include "xml/XMLElement.h"

namespace zr::certificateManagement::testing {
namespace {

tav::String TypeWord(std::int32_t type) {
  switch (type) {
    case kCertificateTypeTrusted:
      return "trusted";
    case kCertificateTypeClient:
      return "client";
    default:
      return "unknown";
  }
}

// Bytes 0A and FF become "0A:FF"; the colon goes before each byte but the first, and an empty
// serial gives empty text.
tav::String SerialText(const tav::ByteArray& serial) {
  tav::String text;
  for (std::uint32_t i = 0; i < serial.Count(); ++i) {
    // The longest piece is a colon, two digits and the terminator, 4 bytes.
    char digits[8];
    std::snprintf(digits, sizeof digits, i == 0 ? "%02X" : ":%02X", static_cast<unsigned>(serial[i]));
    text.Append(digits);
  }
  return text;
}

// All six children are added whatever their value; an empty field is not left out.
tXMLElement NameElement(const char* element_name, const iCertificateName& name) {
  tXMLElement element(element_name);
  element.AddChild(tXMLElement("cn", name.GetCommonName()));
  element.AddChild(tXMLElement("c", name.GetCountry()));
  element.AddChild(tXMLElement("st", name.GetStateOrProvince()));
  element.AddChild(tXMLElement("l", name.GetLocality()));
  element.AddChild(tXMLElement("o", name.GetOrganization()));
  element.AddChild(tXMLElement("ou", name.GetOrganizationalUnit()));
  return element;
}

}  // namespace

void DescribeCertificatesByCopying(iCertificate* const* begin, iCertificate* const* end,
                                   tXMLDocument& response) {
  tXMLElement certificates("certificates");
  for (iCertificate* const* it = begin; it != end; ++it) {
    const iCertificate& certificate = **it;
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
    element.AddChild(NameElement("issuer", certificate.GetIssuerName()));
    element.AddChild(NameElement("subject", certificate.GetSubjectName()));
    // The element must be complete here, as later changes would not reach the copy.
    certificates.AddChild(element);
  }
  // An empty range still replaces the root, with a childless certificates element.
  response.GetRoot() = certificates;
}

}  // namespace zr::certificateManagement::testing
