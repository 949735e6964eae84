// Client-initiated renegotiation under TLS 1.2 is refused with the alert
// TLS provides for it.
//
// libmicrohttpd reads every record with gnutls_record_recv and treats any
// error, GNUTLS_E_REHANDSHAKE included, as the end of the connection, so it
// never renegotiates. But it ends the connection with an orderly
// close_notify, which a client cannot tell from a server that simply had
// nothing more to say; scanners then report the renegotiation as accepted,
// depending on timing. Sending no_renegotiation (RFC 5246, 7.2.2) first
// makes the refusal explicit: the client's handshake fails at once.
//
// libmicrohttpd has no hook at this point and GnuTLS no setting for it, so
// the executable defines gnutls_record_recv itself: exported through
// interpose.map, this definition is the one libmicrohttpd's calls bind to,
// and it forwards to GnuTLS's own. Every GnuTLS session in this process is a
// server session of libmicrohttpd.

#include <dlfcn.h>
#include <gnutls/gnutls.h>

namespace {

using tRecordRecv = ssize_t (*)(gnutls_session_t, void*, size_t);

tRecordRecv GnuTlsRecordRecv() noexcept {
  // The version node libmicrohttpd's reference names; resolved once.
  static const tRecordRecv next =
      reinterpret_cast<tRecordRecv>(dlvsym(RTLD_NEXT, "gnutls_record_recv", "GNUTLS_3_4"));
  return next;
}

}  // namespace

extern "C" ssize_t gnutls_record_recv(gnutls_session_t session, void* data, size_t data_size) {
  const tRecordRecv next = GnuTlsRecordRecv();
  if (next == nullptr) {
    return GNUTLS_E_INTERNAL_ERROR;
  }
  const ssize_t received = next(session, data, data_size);
  // TLS 1.3 has no renegotiation; the alert exists only up to TLS 1.2.
  if (received == GNUTLS_E_REHANDSHAKE && gnutls_protocol_get_version(session) <= GNUTLS_TLS1_2) {
    // Best effort on a non-blocking socket: a part left unsent is flushed by
    // the close_notify that follows.
    gnutls_alert_send(session, GNUTLS_AL_WARNING, GNUTLS_A_NO_RENEGOTIATION);
  }
  // Unchanged, so libmicrohttpd still closes the connection.
  return received;
}
