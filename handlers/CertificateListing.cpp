#include "handlers/internal/CertificateListing.h"

#include <charconv>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "tav/Guid.h"
#include "tav/NumericCast.h"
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

  // A certificate's eight attributes in the map's order, holding the value
  // every certificate shares ("no") or one as long as the longest type
  // word, so that any type word is assigned within its block. Each
  // certificate's map is a copy of it: copying links the nodes as they are,
  // where inserting would compare names to place every one of them.
  const tXMLAttributeMap attributes = {
      {built_in, no},        {cert_id, {}}, {not_after, {}}, {not_before, {}},
      {serial_number, {}},   {signature_type, {}}, {type, unknown}, {version, {}},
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

// Two upper-case hex digits per byte, ":" between bytes, spelled from a
// table rather than by a formatting call per byte.
tav::String SerialText(const tav::ByteArray& serial) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const std::uint32_t count = serial.Count();
  tav::String text;
  text.Reserve(tav::SafeInteger(count).TimesElementSize(3).Get());
  for (std::uint32_t i = 0; i < count; ++i) {
    const char digits[3] = {kDigits[serial[i] >> 4], kDigits[serial[i] & 0x0F], ':'};
    text.Append(digits, i + 1 != count ? 3 : 2);
  }
  return text;
}

// "%d" of a 32-bit value, without a formatting call per certificate.
tav::String DecimalText(std::int32_t value) {
  char digits[16];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
  return tav::String(digits, static_cast<std::uint32_t>(end.ptr - digits));
}

void DescribeAttributes(const tListingNames& names, const iCertificate& certificate,
                        tav::WideStringBase& id, tXMLElement& element) {
  // The store is asked in this order; the values then go into the copy of
  // the names' map in the map's own order.
  const tav::String& type = names.TypeWord(certificate.GetCertificateType());
  tav::String version = DecimalText(certificate.GetCertificateVersion());
  tav::String not_before = certificate.GetNotBefore();
  tav::String not_after = certificate.GetNotAfter();
  tav::String signature_type = certificate.GetSignatureType();
  tav::String serial_number = SerialText(certificate.GetSerialNumber());
  certificate.GetCertificateId().ToString(id);
  tav::String cert_id(id);
  tXMLAttributeMap& attributes = tXMLTreeAccess::Attributes(element);
  attributes = names.attributes;
  // In the map's order (the names' map lists them so): builtIn keeps the
  // shared "no", type is assigned within its block, every other value is
  // swapped in.
  auto attribute = attributes.begin();
  (++attribute)->second.Swap(cert_id);
  (++attribute)->second.Swap(not_after);
  (++attribute)->second.Swap(not_before);
  (++attribute)->second.Swap(serial_number);
  (++attribute)->second.Swap(signature_type);
  (++attribute)->second = type;
  (++attribute)->second.Swap(version);
}

// A text the store answers, made where it is kept: a string has no move, so
// keeping the store's answer any other way would copy it.
struct tStoreText {
  template <class Make>
  explicit tStoreText(Make make) : text(make()) {}
  tav::String text;
};

// The tree's destructor frees it level by level: every certificate element,
// then every issuer and subject, then every name part. Allocating in that
// order too keeps each level's blocks together, so that freeing a listing,
// and the next listing taking those blocks again, walks memory in order
// instead of jumping across the whole tree; once a listing outgrows the
// caches, that jumping costs more than all the rest. `texts` being one large
// block helps as well: asked for one, glibc's allocator first merges the
// small blocks the last listing freed into whole runs, and the tree is then
// carved from those in order instead of from freed blocks in scattered
// order. The store is still asked certificate by certificate, in the
// listing's order; the name texts wait in `texts` until their elements exist.
void DescribeByLevel(const tListingNames& names, iCertificate* const* begin,
                     iCertificate* const* end, tXMLElement& certificates) {
  constexpr std::uint32_t kTextsPerCertificate =
      2 * std::extent_v<decltype(tListingNames::name_parts)>;
  // Each text is released as soon as its element holds it.
  std::vector<std::optional<tStoreText>> texts;
  texts.reserve(tav::SafeInteger(tav::NumericCast<std::uint32_t>(end - begin))
                    .TimesElementSize(kTextsPerCertificate)
                    .Get());
  tav::WideStringBase id;
  tXMLElementList& list = tXMLTreeAccess::Children(certificates);
  for (iCertificate* const* it = begin; it != end; ++it) {
    const iCertificate& certificate = **it;
    DescribeAttributes(names, certificate, id, list.emplace_back(names.certificate));
    const auto keep_texts = [&](const iCertificateName& name) {
      for (const auto& part : names.name_parts) {
        texts.emplace_back(std::in_place, [&] { return (name.*part.text)(); });
      }
    };
    keep_texts(certificate.GetIssuerName());
    keep_texts(certificate.GetSubjectName());
  }
  for (tXMLElement& certificate : list) {
    tXMLTreeAccess::Children(certificate).emplace_back(names.issuer);
    tXMLTreeAccess::Children(certificate).emplace_back(names.subject);
  }
  auto text = texts.begin();
  for (tXMLElement& certificate : list) {
    for (tXMLElement& name : tXMLTreeAccess::Children(certificate)) {
      for (const auto& part : names.name_parts) {
        tXMLTreeAccess::Text(tXMLTreeAccess::Children(name).emplace_back(part.child))
            .Swap((*text)->text);
        (text++)->reset();
      }
    }
  }
}

}  // namespace

void DescribeCertificates(iCertificate* const* begin, iCertificate* const* end,
                          tXMLDocument& response) {
  const tListingNames names;
  tXMLElement certificates(names.certificates);
  DescribeByLevel(names, begin, end, certificates);
  // The prepared root goes with `certificates`; nothing can fail here.
  tXMLTreeAccess::Swap(response.GetRoot(), certificates);
}

}  // namespace zr::certificateManagement::internal
