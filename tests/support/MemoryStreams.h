#pragma once

// In-memory streams for tests: an input stream with scripted size and read
// results, and an output stream that keeps every call it receives, piece by
// piece and in order, with scripted results.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/iInputStream.h"
#include "http/iOutputStream.h"
#include "tav/DynamicArray.h"
#include "tav/StringBase.h"

namespace zr::certificateManagement::testing {

// What a null pointer argument gets, as from the request's own streams.
inline constexpr std::int32_t kMemoryStreamNullArgument = -375201;

// A body held in memory. By default it behaves like a host-backed body: the
// size counts one terminating zero byte after the text, and reads deliver the
// text followed by that zero. Size, size status and read status can be
// scripted to imitate a failing or lying source.
class tMemoryInputStream : public iInputStream {
 public:
  // No body at all: size 0.
  tMemoryInputStream() = default;
  explicit tMemoryInputStream(std::string body) : body_(std::move(body)), has_body_(true) {}

  // Reported by GetSize instead of the body's own size.
  void SetReportedSize(std::uint32_t size) { reported_size_ = size; }
  // Stored into the caller's status by every GetSize; without it the
  // caller's status is left untouched.
  void SetSizeStatus(std::int32_t status) { size_status_ = status; }
  // Returned by every Read, which then leaves the buffer untouched.
  void SetReadStatus(std::int32_t status) { read_status_ = status; }

  std::uint32_t GetSize(std::int32_t* status) override {
    ++size_calls_;
    if (size_status_.has_value() && status != nullptr) {
      *status = *size_status_;
    }
    if (reported_size_.has_value()) {
      return *reported_size_;
    }
    return has_body_ ? static_cast<std::uint32_t>(body_.size() + 1) : 0u;
  }

  std::int32_t Read(char* buffer, std::uint32_t length) override {
    ++read_calls_;
    last_read_length_ = length;
    if (buffer == nullptr) {
      return kMemoryStreamNullArgument;
    }
    if (read_status_ != 0) {
      return read_status_;
    }
    // Text, then its terminating zero, as far as the buffer reaches.
    const std::size_t available = has_body_ ? body_.size() + 1 : 0;
    const std::size_t copied = length < available ? length : available;
    if (copied != 0) {
      std::memcpy(buffer, body_.c_str(), copied);
    }
    return 0;
  }

  std::int32_t ReadAll(tav::ByteArray& data) override {
    std::int32_t status = 0;
    const std::uint32_t size = GetSize(&status);
    if (status != 0) {
      return status;
    }
    data.Clear();
    data.Resize(size, 0);
    return Read(reinterpret_cast<char*>(data.Data()), size);
  }

  int SizeCalls() const noexcept { return size_calls_; }
  int ReadCalls() const noexcept { return read_calls_; }
  std::uint32_t LastReadLength() const noexcept { return last_read_length_; }

 private:
  std::string body_;
  bool has_body_ = false;
  std::optional<std::uint32_t> reported_size_;
  std::optional<std::int32_t> size_status_;
  std::int32_t read_status_ = 0;
  int size_calls_ = 0;
  int read_calls_ = 0;
  std::uint32_t last_read_length_ = 0;
};

// Keeps every call in order. Write results can be scripted per write (by the
// zero-based index among all writes), the MIME type's and the flush's for
// every call. Failing writes are recorded all the same, so a test sees what
// the caller tried to send.
class tMemoryOutputStream : public iOutputStream {
 public:
  enum class tCallKind { kMimeType, kWrite, kFlush };
  struct tCall {
    tCallKind kind;
    std::string data;  // the MIME type or the bytes written; empty for a flush
  };

  void SetMimeTypeStatus(std::int32_t status) { mime_type_status_ = status; }
  void SetWriteStatus(std::size_t write_index, std::int32_t status) {
    write_statuses_[write_index] = status;
  }
  void SetFlushStatus(std::int32_t status) { flush_status_ = status; }

  std::int32_t SetMimeType(const char* mime_type) override {
    if (mime_type == nullptr) {
      return kMemoryStreamNullArgument;
    }
    calls_.push_back({tCallKind::kMimeType, mime_type});
    return mime_type_status_;
  }
  std::int32_t Write(const void* data, std::uint32_t length) override {
    if (data == nullptr) {
      return kMemoryStreamNullArgument;
    }
    return Record(static_cast<const char*>(data), length);
  }
  std::int32_t Write(const tav::ByteArray& data) override {
    return Record(reinterpret_cast<const char*>(data.Data()), data.Count());
  }
  std::int32_t Write(const tav::String& text) override {
    return Record(text.CStr(), text.Length());
  }
  std::int32_t Write(const char* text) override {
    if (text == nullptr) {
      return kMemoryStreamNullArgument;
    }
    return Record(text, static_cast<std::uint32_t>(std::strlen(text)));
  }
  std::int32_t Flush() override {
    calls_.push_back({tCallKind::kFlush, {}});
    return flush_status_;
  }

  const std::vector<tCall>& Calls() const noexcept { return calls_; }

  // The bytes of every write, in order.
  std::vector<std::string> Pieces() const {
    std::vector<std::string> pieces;
    for (const tCall& call : calls_) {
      if (call.kind == tCallKind::kWrite) {
        pieces.push_back(call.data);
      }
    }
    return pieces;
  }

  // All bytes written, joined.
  std::string Text() const {
    std::string text;
    for (const tCall& call : calls_) {
      if (call.kind == tCallKind::kWrite) {
        text += call.data;
      }
    }
    return text;
  }

  // The last MIME type set, or empty.
  std::string MimeType() const {
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      if (it->kind == tCallKind::kMimeType) {
        return it->data;
      }
    }
    return {};
  }

  int FlushCount() const noexcept {
    int count = 0;
    for (const tCall& call : calls_) {
      count += call.kind == tCallKind::kFlush ? 1 : 0;
    }
    return count;
  }

 private:
  std::int32_t Record(const char* data, std::uint32_t length) {
    const std::size_t index = write_count_++;
    calls_.push_back({tCallKind::kWrite, length == 0 ? std::string() : std::string(data, length)});
    const auto scripted = write_statuses_.find(index);
    return scripted == write_statuses_.end() ? 0 : scripted->second;
  }

  std::vector<tCall> calls_;
  std::size_t write_count_ = 0;
  std::map<std::size_t, std::int32_t> write_statuses_;
  std::int32_t mime_type_status_ = 0;
  std::int32_t flush_status_ = 0;
};

}  // namespace zr::certificateManagement::testing
