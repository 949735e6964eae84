#pragma once

#include <cstdint>

namespace zr::certstore {

// The store's non-zero statuses. They form one block (-390101 to -390199)
// that no status of the plug-in, the host or the utility library's exception
// codes falls into, so a reply's status names its origin unambiguously.
inline constexpr std::int32_t kStatusOk = 0;
inline constexpr std::int32_t kStatusFileUnreadable = -390101;
inline constexpr std::int32_t kStatusFileTooLarge = -390102;
inline constexpr std::int32_t kStatusNotACertificate = -390103;
inline constexpr std::int32_t kStatusMoreThanOneCertificate = -390104;
inline constexpr std::int32_t kStatusAlreadyInStore = -390105;
inline constexpr std::int32_t kStatusKeyUnreadable = -390106;
inline constexpr std::int32_t kStatusWrongPassword = -390107;
inline constexpr std::int32_t kStatusNoPrivateKey = -390108;
inline constexpr std::int32_t kStatusKeyMismatch = -390109;
inline constexpr std::int32_t kStatusEmptyPassword = -390110;
inline constexpr std::int32_t kStatusNotFound = -390111;
inline constexpr std::int32_t kStatusDatabaseError = -390112;
inline constexpr std::int32_t kStatusKeyCostExceeded = -390113;
inline constexpr std::int32_t kStatusInternalError = -390199;

// Largest certificate or key file read, in bytes. Real chains and PKCS#12
// bundles stay far below; the bound keeps a stray large file from being
// pulled into memory whole.
inline constexpr std::uint32_t kMaxFileBytes = 1024u * 1024u;

// Name of the environment variable that locates the database file.
inline constexpr const char kDatabaseEnvironmentVariable[] = "ZRCERTSTOR_DATABASE";
inline constexpr const char kDefaultDatabasePath[] = "/var/lib/zrcertstor/certificates.db";

}  // namespace zr::certstore
