#include "handlers/CertificateManagementGetHandler.h"

#include <cstdio>

#include "handlers/CertificateRepo.h"
#include "handlers/internal/HandlerNames.h"
#include "handlers/internal/RepositoryHandle.h"
#include "tav/Guid.h"
#include "tav/SafeInteger.h"
#include "xml/XMLElement.h"

namespace zr::certificateManagement {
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

void AddNameChild(tXMLElement& parent, const char* name, const tav::String& text) {
  parent.AddChild(tXMLElement(tav::String(name), text));
}

tXMLElement DescribeName(const char* element_name, const iCertificateName& name) {
  tXMLElement element(element_name);
  AddNameChild(element, "cn", name.GetCommonName());
  AddNameChild(element, "c", name.GetCountry());
  AddNameChild(element, "st", name.GetStateOrProvince());
  AddNameChild(element, "l", name.GetLocality());
  AddNameChild(element, "o", name.GetOrganization());
  AddNameChild(element, "ou", name.GetOrganizationalUnit());
  return element;
}

tXMLElement DescribeCertificate(const iCertificate& certificate) {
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
  element.AddChild(DescribeName("issuer", certificate.GetIssuerName()));
  element.AddChild(DescribeName("subject", certificate.GetSubjectName()));
  return element;
}

}  // namespace

const tav::String& tCertificateManagementGetHandler::GetHandlerName() const {
  return internal::kListingHandlerName;
}

const tav::String& tCertificateManagementGetHandler::GetRootName() const {
  return internal::kListingRootName;
}

void tCertificateManagementGetHandler::HandleGet(tHTTPRequest&, tXMLDocument& response) {
  internal::tRepositoryHandle repository = internal::OpenRepository();
  if (!repository) {
    return;
  }
  repository->OpenCertificateList();
  tXMLElement certificates("certificates");
  iCertificate* const* const end = repository->CertificatesEnd();
  for (iCertificate* const* it = repository->CertificatesBegin(); it != end; ++it) {
    certificates.AddChild(DescribeCertificate(**it));
  }
  // The root changes only once the whole list is built, so a failure halfway
  // leaves the prepared "info".
  response.GetRoot() = certificates;
  repository->CloseCertificateList();
}

}  // namespace zr::certificateManagement
