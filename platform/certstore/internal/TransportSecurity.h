#pragma once

#include <string>

typedef struct pg_conn PGconn;

namespace zr::certstore::internal {

// Over TCP the store talks to PostgreSQL encrypted unless the administrator
// chose otherwise. libpq's own default (sslmode=prefer) falls back to clear
// text without a word when the server, or anyone between, declines TLS;
// nobody expects that of a connection over the network. Over a local socket
// libpq never uses TLS, so sockets work as before.
//
// Chosen means: an sslmode in the location, or PGSSLMODE. A service file
// may choose as well, and an sslmode given to libpq would override it; so
// with a service (in the location or PGSERVICE) nothing is given, and a
// session the service left at prefer is refused once it turns out clear
// text over TCP.
class tTransportSecurity {
 public:
  explicit tTransportSecurity(const std::string& conninfo);

  // The sslmode to give libpq ahead of the location (which then overrides
  // it), or null to leave libpq to the location, the environment or the
  // service file.
  const char* DefaultSslMode() const;

  // Makes libpq take a client key's passphrase from sslpassword only, never
  // from the terminal: OpenSSL would otherwise ask there for an encrypted
  // sslkey, and a host's request would wait on a prompt nobody sees. Set
  // once for the process, and only where nobody installed a hook of their
  // own. Before the first connection.
  static void NeverPromptForKeyPassphrase();

  // Empty when the established session may be used; otherwise why not.
  std::string Refusal(const PGconn* connection) const;

  // libpq's `error` for a connection that failed, with what the store
  // asked for of its own accord where that is what failed.
  std::string Explained(const std::string& error) const;

 private:
  bool chosen_;
  bool service_;
};

}  // namespace zr::certstore::internal
