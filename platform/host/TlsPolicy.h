#pragma once

namespace zr::host {

// What the host serves HTTPS with, as a GnuTLS priority string: TLS 1.2 and
// 1.3 only, AEAD suites only (AES-GCM, ChaCha20-Poly1305), ephemeral
// elliptic-curve key exchange only, in the server's order of preference.
extern const char kTlsPriorities[];

// The Strict-Transport-Security value sent with every HTTPS answer.
extern const char kStrictTransportSecurity[];

}  // namespace zr::host
