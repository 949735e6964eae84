#include "platform/certstore/internal/StoreLocation.h"

#include <cctype>
#include <memory>
#include <new>

#include "platform/certstore/internal/PgLibrary.h"

namespace zr::certstore::internal {
namespace {

struct tOptionsFree {
  void operator()(PQconninfoOption* options) const noexcept { Pq().PQconninfoFree(options); }
};
using tOptionsPtr = std::unique_ptr<PQconninfoOption, tOptionsFree>;

// Null when libpq does not read `conninfo` as a connection string, or
// cannot be loaded.
tOptionsPtr Parse(const std::string& conninfo) {
  const tPgLibrary* pq = PgLibrary();
  if (pq == nullptr) {
    return nullptr;
  }
  char* error = nullptr;
  tOptionsPtr options(pq->PQconninfoParse(conninfo.c_str(), &error));
  if (options == nullptr && error == nullptr) {
    throw std::bad_alloc();  // libpq's only way of saying so
  }
  pq->PQfreemem(error);
  return options;
}

bool HasUriPrefix(const std::string& location) {
  return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

// The options whose values are secrets: the login's password and the
// passphrase of the client key.
bool Secret(const std::string& keyword) { return keyword == "password" || keyword == "sslpassword"; }

// A URI parameter's name as libpq reads it: percent-encoded octets decoded,
// so that "pass%77ord" is the password too.
std::string Decoded(const std::string& text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // isxdigit knows no locale: hexadecimal digits are the same in all.
    const bool escape = text[i] == '%' && i + 2 < text.size() &&
                        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                        std::isxdigit(static_cast<unsigned char>(text[i + 2]));
    if (escape) {
      decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

std::string Quoted(const char* value) {
  std::string quoted = "'";
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p == '\'' || *p == '\\') {
      quoted += '\\';
    }
    quoted += *p;
  }
  return quoted + "'";
}

// The URI with the password of its user part and any password parameter
// left out; libpq ends the user part at the first '@' before any '/'.
std::string UriWithoutPassword(const std::string& uri) {
  const std::size_t authority = uri.find("://") + 3;
  std::string shown = uri.substr(0, authority);
  std::size_t rest = authority;
  const std::size_t end = uri.find_first_of("@/", authority);
  if (end != std::string::npos && uri[end] == '@') {
    const std::size_t colon = uri.find(':', authority);
    shown += uri.substr(authority, (colon < end ? colon : end) - authority);
    rest = end;
  }
  const std::size_t query = uri.find('?', rest);
  shown += uri.substr(rest, query == std::string::npos ? std::string::npos : query - rest);
  if (query == std::string::npos) {
    return shown;
  }
  char separator = '?';
  std::size_t start = query + 1;
  while (start <= uri.size()) {
    std::size_t amp = uri.find('&', start);
    if (amp == std::string::npos) {
      amp = uri.size();
    }
    const std::string pair = uri.substr(start, amp - start);
    if (!pair.empty() && !Secret(Decoded(pair.substr(0, pair.find('='))))) {
      shown += separator;
      shown += pair;
      separator = '&';
    }
    start = amp + 1;
  }
  return shown;
}

}  // namespace

tBackendKind BackendOf(const std::string& location) {
  if (HasUriPrefix(location)) {
    return tBackendKind::kPostgres;
  }
  // "keyword =" at the start, as every keyword string begins. Decided by the
  // shape, not by libpq's verdict, so that a mistyped connection string is
  // refused rather than taken for a file name and created.
  std::size_t i = location.find_first_not_of(" \t\n\r");
  const std::size_t word = i;
  while (i < location.size() && (std::isalnum(static_cast<unsigned char>(location[i])) || location[i] == '_')) {
    ++i;
  }
  if (word == std::string::npos || i == word) {
    return tBackendKind::kSqlite;
  }
  i = location.find_first_not_of(" \t\n\r", i);
  return i != std::string::npos && location[i] == '=' ? tBackendKind::kPostgres : tBackendKind::kSqlite;
}

bool Readable(const std::string& conninfo) { return Parse(conninfo) != nullptr; }

bool HoldsPassword(const std::string& conninfo) {
  const tOptionsPtr options = Parse(conninfo);
  for (const PQconninfoOption* option = options.get(); option != nullptr && option->keyword != nullptr;
       ++option) {
    if (std::string(option->keyword) == "password" && option->val != nullptr && *option->val != '\0') {
      return true;
    }
  }
  return false;
}

bool SetsOption(const std::string& conninfo, const char* keyword) {
  const tOptionsPtr options = Parse(conninfo);
  for (const PQconninfoOption* option = options.get(); option != nullptr && option->keyword != nullptr;
       ++option) {
    if (std::string(option->keyword) == keyword) {
      return option->val != nullptr;
    }
  }
  return false;
}

std::string DisplayedLocation(const std::string& location) {
  if (BackendOf(location) == tBackendKind::kSqlite) {
    return location;
  }
  const tOptionsPtr options = Parse(location);
  if (options == nullptr) {
    // It may hold anything, a password too.
    return PgLibrary() == nullptr ? "(a PostgreSQL connection string)" : "(a connection string libpq cannot read)";
  }
  if (HasUriPrefix(location)) {
    return UriWithoutPassword(location);
  }
  std::string shown;
  for (const PQconninfoOption* option = options.get(); option != nullptr && option->keyword != nullptr;
       ++option) {
    if (option->val == nullptr || Secret(option->keyword)) {
      continue;
    }
    if (!shown.empty()) {
      shown += ' ';
    }
    shown += option->keyword;
    shown += '=';
    shown += Quoted(option->val);
  }
  return shown;
}

}  // namespace zr::certstore::internal
