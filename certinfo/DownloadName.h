#pragma once

#include <string>

#include "platform/certstore/CertificateDetailsRepo.h"

namespace zr::certificateInfo {

// The name a certificate goes by where a person must tell it apart: its
// first common name, else its first alternative name, else its first
// organisational unit, else its first organisation; empty when it has none.
std::string DisplayName(const certstore::tCertificateDetails& details);

// The value of a Content-Disposition header offering `name` (UTF-8) as a
// file "NAME.pem": an ASCII fallback in which every character that is not
// a letter, digit, '-', '_' or '.' became '_', and the UTF-8 form in
// RFC 5987 encoding with path separators, quotes, markup and control
// characters likewise replaced. Never empty, never a path, at most 64
// characters before ".pem".
std::string ContentDisposition(const std::string& name);

}  // namespace zr::certificateInfo
