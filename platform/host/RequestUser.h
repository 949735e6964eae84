#pragma once

// What the host tells the libraries loaded into its process about the request
// being served. The host executable exports this function; a library looks
// it up by name at run time (dlsym with RTLD_DEFAULT), so the same library
// runs unchanged in a process without a host, where the name is not found.

extern "C" {

// The user name the login verified for the request whose plug-in call runs
// on the calling thread, UTF-8 and zero-terminated, valid until that call
// returns. Null on any other thread, outside a plug-in's call, and when the
// host runs without login.
const char* wshostRequestUser(void);

}

namespace zr::host {
inline constexpr char kRequestUserSymbol[] = "wshostRequestUser";
using tRequestUserFunction = const char* (*)();
}  // namespace zr::host
