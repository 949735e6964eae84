#include "platform/host/TlsPolicy.h"

namespace zr::host {

// Starting from NORMAL keeps GnuTLS's curated groups and signature
// algorithms; everything a scanner would call weak is taken out by name.
// TLS 1.0 and 1.1 go (BEAST, SHA-1 in the handshake), and with them every CBC
// suite (LUCKY13) and every key exchange without forward secrecy. CCM is
// left out too: no browser offers it, so it would only widen what the host
// has to get right. Server precedence makes the host's order, not the
// client's, pick the suite. Secure renegotiation indication (RFC 5746) stays
// as NORMAL has it; client-initiated renegotiation itself is refused in
// TlsRenegotiation.cpp.
const char kTlsPriorities[] =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2"
    ":-CIPHER-ALL:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-GCM"
    ":-MAC-ALL:+AEAD"
    ":-KX-ALL:+ECDHE-ECDSA:+ECDHE-RSA"
    ":%SERVER_PRECEDENCE";

// One year: well above the 180 days below which scanners call the policy too
// short, and long enough that an administrator who comes back months later
// is still never sent to plain HTTP. No includeSubDomains: the host answers
// for its own name only, not for other services below it.
const char kStrictTransportSecurity[] = "max-age=31536000";

}  // namespace zr::host
