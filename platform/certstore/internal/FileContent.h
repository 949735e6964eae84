#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zr::certstore::internal {

// Bytes of a certificate or key file. Key material passes through here, so
// the buffer is wiped before it is released.
class tSecureBuffer {
 public:
  tSecureBuffer() = default;
  tSecureBuffer(const tSecureBuffer&) = delete;
  tSecureBuffer& operator=(const tSecureBuffer&) = delete;
  ~tSecureBuffer() { Wipe(); }

  std::vector<std::uint8_t>& Bytes() { return bytes_; }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
  void Wipe();

 private:
  std::vector<std::uint8_t> bytes_;
};

// Reads a regular file of at most kMaxFileBytes. Returns kStatusOk,
// kStatusFileUnreadable (missing, not a regular file, no permission, a path
// holding a zero byte) or kStatusFileTooLarge; `out` is empty on failure.
std::int32_t ReadBoundedFile(const char* path, std::size_t path_length, tSecureBuffer& out);

// One "-----BEGIN label-----" ... "-----END label-----" block.
struct tPemBlock {
  std::string label;
  // "Name: value" lines before the body, as traditional encrypted keys have.
  std::vector<std::string> headers;
  std::vector<std::uint8_t> der;
};

enum class tPemScan {
  kNotPem,     // no BEGIN line at all: treat the content as DER
  kBlocks,     // every block found decoded
  kMalformed,  // a block without its END line, or a body that is not base64
};

// Tolerant reading: an optional UTF-8 byte-order mark, CRLF or LF line ends,
// blank lines, surrounding spaces and text outside the blocks are accepted.
tPemScan ScanPem(const std::vector<std::uint8_t>& content, std::vector<tPemBlock>& blocks);

// Canonical PEM text of one block, for OpenSSL readers that are strict about
// layout (the blank line after the headers of a traditional encrypted key).
std::string FormatPem(const tPemBlock& block);

}  // namespace zr::certstore::internal
