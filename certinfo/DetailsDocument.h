#pragma once

#include "platform/certstore/CertificateDetailsRepo.h"
#include "xml/XMLElement.h"

namespace zr::certificateInfo {

// The root of both details answers.
inline constexpr char kDetailsRootName[] = "certificateDetails";

// Appends one "certificate" element describing `details` to `parent`.
// Elements for parts a certificate lacks (alternative names, key usage,
// extended key usage, basic constraints, a chain, findings) are left out.
// An exception leaves `parent` with the element partly built.
class tDetailsWriter {
 public:
  tDetailsWriter();
  void Append(const certstore::tCertificateDetails& details, certificateManagement::tXMLElement& parent);

 struct tNames;

 private:
  const tNames& names_;
};

}  // namespace zr::certificateInfo
