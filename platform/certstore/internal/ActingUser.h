#pragma once

#include <string>

namespace zr::certstore::internal {

// Who a change of the store is recorded for: inside the web-services host,
// the user the host let in for the request this thread serves; otherwise
// (the admin tool, a host without login) the operating-system user the
// process runs as, by name, or "uid N" without a passwd entry.
std::string ActingUser();

}  // namespace zr::certstore::internal
