/*
 * Reads a file of bounded size into a buffer that can be wiped, and converts between PEM text and
 * labelled DER blocks. ReadBoundedFile supplies raw bytes; ScanPem splits them into lines,
 * collects each block's headers and base64 body, and tells text without any block apart from a
 * damaged one. FormatPem goes the other way and writes one block as text. The conversions keep no
 * state between calls.
 */
#include "platform/certstore/internal/FileContent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <openssl/crypto.h>

#include "platform/certstore/CertStoreStatus.h"

namespace zr::certstore::internal {

void tSecureBuffer::Wipe() {
  if (!bytes_.empty()) {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be
    // released. It must run before clear(), which sets the size to 0.
    OPENSSL_cleanse(bytes_.data(), bytes_.size());
  }
  bytes_.clear();
}

namespace {

// Enlarges `bytes` to `size`, wiping the block it leaves: what was read may
// be a key.
void GrowWiping(std::vector<std::uint8_t>& bytes, std::size_t size) {
  std::vector<std::uint8_t> larger(size);
  std::memcpy(larger.data(), bytes.data(), bytes.size());
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.swap(larger);
}

}  // namespace

std::int32_t ReadBoundedFile(const char* path, std::size_t path_length, tSecureBuffer& out) {
  out.Wipe();
  // The path must be NUL-terminated. Comparing lengths refuses a name with a NUL inside, of which
  // open() would see only the first part.
  if (path == nullptr || path_length == 0 || std::strlen(path) != path_length) {
    return kStatusFileUnreadable;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. Both matter because the file type is known only
  // after the open.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    return kStatusFileUnreadable;
  }
  struct stat info;
  // Asks the descriptor and not the path, so the file checked is the file read, even if the name
  // is pointed elsewhere meanwhile.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return kStatusFileUnreadable;
  }
  if (info.st_size > static_cast<off_t>(kMaxFileBytes)) {
    ::close(fd);
    return kStatusFileTooLarge;
  }
  // Room for the size fstat saw and one byte more, so that growth shows. The
  // size may change under us: a file that grows gets more room, up to one
  // byte past the bound, so it is still refused rather than cut short.
  // Sizing every buffer for the bound instead costs each upload a megabyte
  // of memory to clear and, with some allocators, to fault in afresh.
  std::vector<std::uint8_t>& bytes = out.Bytes();
  bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t total = 0;
  std::int32_t status = kStatusOk;
  // A file seen as 100 bytes gets a buffer of 101: one read returns 100, the next returns 0 and
  // ends the loop. If it has grown, the buffer fills at 101 and goes to 202, then 404. It is never
  // full when read() is called, since a request for 0 bytes would look like the end of the file.
  for (;;) {
    if (total == bytes.size()) {
      if (total > kMaxFileBytes) {
        break;
      }
      GrowWiping(bytes, std::min(2 * total, std::size_t{kMaxFileBytes} + 1));
    }
    const ssize_t got = ::read(fd, bytes.data() + total, bytes.size() - total);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      status = kStatusFileUnreadable;
      break;
    }
    if (got == 0) {
      break;
    }
    total += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (status == kStatusOk && total > kMaxFileBytes) {
    status = kStatusFileTooLarge;
  }
  if (status != kStatusOk) {
    out.Wipe();
    return status;
  }
  // Cuts off only bytes no read has filled, so a later Wipe still covers everything that came from
  // the file.
  bytes.resize(total);
  return kStatusOk;
}

namespace {

constexpr char kBegin[] = "-----BEGIN ";
constexpr char kEnd[] = "-----END ";
constexpr char kDashes[] = "-----";

// Newline is absent because ScanPem has already split the text there; '\r' is present so that CRLF
// files read the same.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(const char* first, const char* last) {
  while (first != last && IsSpace(*first)) {
    ++first;
  }
  while (last != first && IsSpace(last[-1])) {
    --last;
  }
  return std::string(first, last);
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

bool EndsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  // The size test comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The label of a "-----BEGIN x-----" or "-----END x-----" line, or false.
bool Armour(const std::string& line, const char* prefix, std::string& label) {
  const std::size_t prefix_length = std::strlen(prefix);
  if (!StartsWith(line, prefix) || !EndsWith(line, kDashes) ||
      line.size() < prefix_length + std::strlen(kDashes)) {
    return false;
  }
  // For "-----BEGIN CERTIFICATE-----" this takes 27 - 11 - 5 = 11 characters from position 11.
  label = line.substr(prefix_length, line.size() - prefix_length - std::strlen(kDashes));
  return true;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Strict base64 over the concatenated body lines: padding only at the end.
bool DecodeBase64(const std::string& text, std::vector<std::uint8_t>& out) {
  out.clear();
  if (text.size() % 4 != 0) {
    return false;
  }
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // Padding counts only as the third or fourth character of the last group. Elsewhere '=' has
      // no base64 value and fails, and so does any character after padding, as in "TW=E".
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding != 0) {
        return false;
      }
      v[k] = Base64Value(c);
      if (v[k] < 0) {
        return false;
      }
    }
    // Four 6-bit values make 24 bits. "TWE=" gives 19, 22, 4 and 0, which is 0x4D6100; with one
    // padding character only 0x4D and 0x61 are written.
    const std::uint32_t triple = (static_cast<std::uint32_t>(v[0]) << 18) |
                                 (static_cast<std::uint32_t>(v[1]) << 12) |
                                 (static_cast<std::uint32_t>(v[2]) << 6) |
                                 static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<std::uint8_t>(triple >> 16));
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(triple >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(triple));
  }
  return true;
}

}  // namespace

tPemScan ScanPem(const std::vector<std::uint8_t>& content, std::vector<tPemBlock>& blocks) {
  blocks.clear();
  const char* p = reinterpret_cast<const char*>(content.data());
  const char* end = p + content.size();
  // Skips a UTF-8 byte order mark, which would otherwise hide a BEGIN line at the very start.
  if (content.size() >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
    p += 3;
  }
  bool any_begin = false;
  bool in_block = false;
  bool in_body = false;
  tPemBlock block;
  std::string body;
  while (p < end) {
    const char* line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (line_end == nullptr) {
      line_end = end;
    }
    const std::string line = Trim(p, line_end);
    // The last line may lack a newline; `p` then goes straight to the end.
    p = line_end == end ? end : line_end + 1;
    std::string label;
    // Text outside blocks is ignored, so files with notes around their certificates are accepted.
    if (!in_block) {
      if (Armour(line, kBegin, label)) {
        any_begin = true;
        in_block = true;
        in_body = false;
        block = tPemBlock();
        block.label = label;
        body.clear();
      }
      continue;
    }
    if (Armour(line, kEnd, label)) {
      // An empty body decodes without error, so the empty DER needs its own test. Blocks found
      // earlier remain in `blocks` on a malformed result; only kBlocks means the list is complete.
      if (label != block.label || !DecodeBase64(body, block.der) || block.der.empty()) {
        return tPemScan::kMalformed;
      }
      blocks.push_back(std::move(block));
      in_block = false;
      continue;
    }
    if (StartsWith(line, kBegin)) {
      return tPemScan::kMalformed;
    }
    if (line.empty()) {
      continue;
    }
    // No base64 character is a colon, so before the body starts a colon marks a header. After that
    // such a line joins the body and makes the decoding fail.
    if (!in_body && line.find(':') != std::string::npos) {
      block.headers.push_back(line);
      continue;
    }
    in_body = true;
    body.append(line);
  }
  if (in_block) {
    return tPemScan::kMalformed;
  }
  return any_begin ? tPemScan::kBlocks : tPemScan::kNotPem;
}

std::string FormatPem(const tPemBlock& block) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text = "-----BEGIN " + block.label + "-----\n";
  for (const std::string& header : block.headers) {
    text += header;
    text += '\n';
  }
  // The blank line separates headers from the body and is written only when there are headers.
  if (!block.headers.empty()) {
    text += '\n';
  }
  std::string line;
  const std::vector<std::uint8_t>& d = block.der;
  for (std::size_t i = 0; i < d.size(); i += 3) {
    const std::size_t n = d.size() - i < 3 ? d.size() - i : 3;
    std::uint32_t triple = static_cast<std::uint32_t>(d[i]) << 16;
    if (n > 1) triple |= static_cast<std::uint32_t>(d[i + 1]) << 8;
    if (n > 2) triple |= d[i + 2];
    line += kAlphabet[(triple >> 18) & 63];
    line += kAlphabet[(triple >> 12) & 63];
    line += n > 1 ? kAlphabet[(triple >> 6) & 63] : '=';
    line += n > 2 ? kAlphabet[triple & 63] : '=';
    // Characters come in fours, so a line reaches exactly 64, which is 48 bytes. 100 bytes give
    // lines of 64, 64 and 8 characters, the last ending in "==".
    if (line.size() == 64) {
      text += line;
      text += '\n';
      line.clear();
    }
  }
  if (!line.empty()) {
    text += line;
    text += '\n';
  }
  text += "-----END " + block.label + "-----\n";
  return text;
}

}  // namespace zr::certstore::internal
