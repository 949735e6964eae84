#include "platform/certstore/internal/TransportSecurity.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/certstore/internal/PgLibrary.h"

#include "platform/certstore/internal/StoreLocation.h"

namespace zr::certstore::internal {
namespace {

// Set at all, as libpq reads it: an empty value is one it complains about.
bool InEnvironment(const char* name) { return std::getenv(name) != nullptr; }

// A session to an IP address; libpq gives none for a local socket.
bool OverTcp(const PGconn* connection) {
  const char* address = Pq().PQhostaddr(connection);
  return address != nullptr && *address != '\0';
}

bool Encrypted(const PGconn* connection) {
  PGconn* const open = const_cast<PGconn*>(connection);
  return Pq().PQsslInUse(open) != 0 || Pq().PQgssEncInUse(open) != 0;
}

// The sslmode libpq settled on, from the location, the environment, a
// service file or its default.
std::string EffectiveSslMode(const PGconn* connection) {
  struct tOptionsFree {
    void operator()(PQconninfoOption* options) const noexcept { Pq().PQconninfoFree(options); }
  };
  std::unique_ptr<PQconninfoOption, tOptionsFree> options(Pq().PQconninfo(const_cast<PGconn*>(connection)));
  for (const PQconninfoOption* option = options.get(); option != nullptr && option->keyword != nullptr;
       ++option) {
    if (std::strcmp(option->keyword, "sslmode") == 0 && option->val != nullptr) {
      return option->val;
    }
  }
  return std::string();
}

// libpq's own answer: sslpassword where the location gives one, else none.
// Installed at all, it keeps OpenSSL's prompt out of the way.
int PassphraseFromLocationOnly(char* buffer, int size, PGconn* connection) {
  return Pq().PQdefaultSSLKeyPassHook_OpenSSL(buffer, size, connection);
}

}  // namespace

void tTransportSecurity::NeverPromptForKeyPassphrase() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (Pq().PQgetSSLKeyPassHook_OpenSSL() == nullptr) {
      Pq().PQsetSSLKeyPassHook_OpenSSL(PassphraseFromLocationOnly);
    }
  });
}

tTransportSecurity::tTransportSecurity(const std::string& conninfo)
    : chosen_(SetsOption(conninfo, "sslmode") || InEnvironment("PGSSLMODE")),
      service_(SetsOption(conninfo, "service") || InEnvironment("PGSERVICE")) {}

const char* tTransportSecurity::DefaultSslMode() const {
  // require, not verify-full: which CA to trust only the administrator can
  // say, and encryption alone already keeps passwords and keys off the wire.
  return chosen_ || service_ ? nullptr : "require";
}

std::string tTransportSecurity::Refusal(const PGconn* connection) const {
  if (chosen_ || !OverTcp(connection) || Encrypted(connection) || EffectiveSslMode(connection) != "prefer") {
    return std::string();
  }
  return "the server at " + std::string(Pq().PQhostaddr(connection)) +
         " offered no TLS, and the store talks clear text over TCP only where an sslmode says so "
         "(disable or allow, or prefer in the location or PGSSLMODE)";
}

std::string tTransportSecurity::Explained(const std::string& error) const {
  // Only where libpq's complaint is about TLS: a refused or unreachable
  // server is no matter of sslmode. Its messages are in English unless the
  // process set LC_MESSAGES; a translated one goes without the hint.
  if (DefaultSslMode() == nullptr || error.find("SSL") == std::string::npos) {
    return error;
  }
  return error + " (the store asks for TLS over TCP where the location sets no sslmode; "
                 "sslmode=disable allows clear text)";
}

}  // namespace zr::certstore::internal
