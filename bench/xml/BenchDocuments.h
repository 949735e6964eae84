#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "http/iInputStream.h"
#include "http/iOutputStream.h"
#include "xml/XMLDocument.h"
#include "xml/XMLElement.h"
#include "xml/XMLWriter.h"

namespace zr::certificateManagement::bench {

// A body served from memory the way the host serves one: the size counts a
// terminating zero, and a read copies the bytes into the caller's buffer.
class tStringInputStream : public iInputStream {
 public:
  explicit tStringInputStream(const std::string& body) : body_(body) {}

  std::uint32_t GetSize(std::int32_t* status) override {
    *status = 0;
    return static_cast<std::uint32_t>(body_.size() + 1);
  }
  std::int32_t Read(char* buffer, std::uint32_t length) override {
    std::memcpy(buffer, body_.c_str(), length < body_.size() + 1 ? length : body_.size() + 1);
    return 0;
  }
  std::int32_t ReadAll(tav::ByteArray&) override { return -1; }

 private:
  const std::string& body_;
};

// Appends every write to one growing block, as the host collects a response
// until the flush. The block is kept across Clear, so a run measures the
// writer and the copying of its pieces, not the growth of the block.
class tStringOutputStream : public iOutputStream {
 public:
  tStringOutputStream() = default;
  tStringOutputStream(const tStringOutputStream&) = delete;
  tStringOutputStream& operator=(const tStringOutputStream&) = delete;
  ~tStringOutputStream() override { std::free(data_); }

  void Clear() noexcept { size_ = 0; }
  std::size_t Size() const noexcept { return size_; }
  const char* Data() const noexcept { return data_; }
  std::string Text() const { return std::string(data_ == nullptr ? "" : data_, size_); }

  std::int32_t SetMimeType(const char*) override { return 0; }
  std::int32_t Write(const void* data, std::uint32_t length) override {
    Append(static_cast<const char*>(data), length);
    return 0;
  }
  std::int32_t Write(const tav::ByteArray& data) override {
    Append(reinterpret_cast<const char*>(data.Data()), data.Count());
    return 0;
  }
  std::int32_t Write(const tav::String& text) override {
    Append(text.CStr(), text.Length());
    return 0;
  }
  std::int32_t Write(const char* text) override {
    // The writer's literals are a few bytes long: copying up to the zero in
    // one pass costs less than measuring them first.
    constexpr std::size_t kStep = 64;
    for (;; text += kStep) {
      if (capacity_ - size_ < kStep) {
        Grow(kStep);
      }
      char* to = data_ + size_;
      for (std::size_t i = 0; i < kStep; ++i) {
        if (text[i] == 0) {
          size_ += i;
          return 0;
        }
        to[i] = text[i];
      }
      size_ += kStep;
    }
  }
  std::int32_t Flush() override { return 0; }

 private:
  void Append(const char* data, std::size_t length) {
    if (capacity_ - size_ < 16 || length > capacity_ - size_) {
      Grow(length < 16 ? 16 : length);
    }
    char* to = data_ + size_;
    // Most pieces are a few bytes long: two overlapping moves of a fixed size
    // cost less than a call of memcpy.
    if (length >= 8 && length <= 16) {
      Move<8>(to, data);
      Move<8>(to + length - 8, data + length - 8);
    } else if (length >= 4 && length < 8) {
      Move<4>(to, data);
      Move<4>(to + length - 4, data + length - 4);
    } else if (length > 0 && length < 4) {
      to[0] = data[0];
      to[length / 2] = data[length / 2];
      to[length - 1] = data[length - 1];
    } else if (length > 16) {
      std::memcpy(to, data, length);
    }
    size_ += length;
  }

  template <std::size_t kBytes>
  static void Move(char* to, const char* from) noexcept {
    char bytes[kBytes];
    std::memcpy(bytes, from, kBytes);
    std::memcpy(to, bytes, kBytes);
  }

  void Grow(std::size_t length) {
    std::size_t capacity = capacity_ == 0 ? 4096 : capacity_;
    while (capacity - size_ < length) {
      capacity *= 2;
    }
    char* data = static_cast<char*>(std::realloc(data_, capacity));
    if (data == nullptr) {
      throw std::bad_alloc();
    }
    data_ = data;
    capacity_ = capacity;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

inline tXMLElement NameElement(const char* name, std::uint32_t serial) {
  static const char* const kFields[] = {"CN", "O", "OU", "L", "ST", "C"};
  char value[64];
  tXMLElement element(name);
  for (const char* field : kFields) {
    if (serial % 4 == 0 && std::strcmp(field, "O") == 0) {
      std::snprintf(value, sizeof value, "Smith & \"Sons\" <%u>", serial);
    } else {
      std::snprintf(value, sizeof value, "%s value %u", field, serial);
    }
    element.AddChild(tXMLElement(tav::String(field), tav::String(value)));
  }
  return element;
}

inline tXMLElement Certificate(std::uint32_t serial) {
  tXMLElement certificate("certificate");
  certificate.SetAttribute("type", "X.509");
  certificate.SetAttribute("version", "3");
  certificate.SetAttribute("notBefore", "2026-01-01T00:00:00Z");
  certificate.SetAttribute("notAfter", "2036-12-31T23:59:59Z");
  certificate.SetAttribute("signatureType", "sha256WithRSAEncryption");
  certificate.SetAttributeFormatted("serialNumber", "%08X%08X", serial, ~serial);
  certificate.SetAttribute("builtIn", serial % 3 == 0 ? "true" : "false");
  certificate.SetAttributeFormatted("id", "{%08X-0000-4000-8000-%012X}", serial, serial * 7919u);
  certificate.AddChild(NameElement("issuer", serial));
  certificate.AddChild(NameElement("subject", serial + 1));
  return certificate;
}

// A certificate list of about `bytes` bytes once written.
inline tXMLDocument CertificateList(std::size_t bytes) {
  tXMLElement root("certificates");
  root.SetAttribute("status", "0");
  const std::uint32_t count = static_cast<std::uint32_t>(bytes / 700 + 1);
  for (std::uint32_t serial = 0; serial < count; ++serial) {
    root.AddChild(Certificate(serial));
  }
  return tXMLDocument(root, "1.0", "UTF-8");
}

// An upload request of about 1 KB.
inline tXMLDocument RequestDocument() {
  tXMLElement root("certificateUploadCertificate");
  tXMLElement file("certfile");
  file.SetAttribute("name", "server-certificate.pem");
  tXMLElement key("private");
  key.SetAttribute("keyfile", "server-key.pem");
  key.SetAttribute("password", "p&ss\"word<1>");
  file.AddChild(key);
  root.AddChild(file);
  root.AddChild(Certificate(42));
  return tXMLDocument(root, "1.0", "UTF-8");
}

inline std::string Written(const tXMLDocument& document) {
  tStringOutputStream stream;
  WriteXMLDocument(stream, document);
  return stream.Text();
}

inline std::string Nested(std::uint32_t depth) {
  std::string body;
  for (std::uint32_t i = 0; i < depth; ++i) {
    body += "<e>";
  }
  for (std::uint32_t i = 0; i < depth; ++i) {
    body += "</e>";
  }
  return body;
}

}  // namespace zr::certificateManagement::bench
