#pragma once

#include <cstdarg>
#include <string_view>

namespace zr::host {

// The host's diagnostics on standard error, beside the access log: each is
// one line that starts with "wshost: ", so the two never mix, written whole
// with one write. A storm of them (every client of a load test resetting its
// connection) is cut to a burst and then one a second; the next line let
// through says how many were dropped.
void ReportDiagnostic(std::string_view text) noexcept;

// Writes a whole line to standard error with as few writes as it takes (one,
// unless interrupted), so that lines of threads writing at once stay whole.
void WriteStandardError(std::string_view line) noexcept;

// The logger given to libmicrohttpd: its messages become diagnostics of the
// form above.
void ReportLibraryMessage(void* cls, const char* format, va_list arguments);

}  // namespace zr::host
