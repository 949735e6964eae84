#pragma once

// A scriptable stand-in for the web-services host: defines every function of
// http/HostInterface.h, UploadedFilesList::GetFirst/Release and
// RequestContext::GetHandlerName. Tests script what the host knows and what
// each call returns, then compare the captured output and the calls made.
// The host functions are global, so there is one host per process.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/HostInterface.h"
#include "tav/StringBase.h"

namespace fakehost {

// A request variable, a form field or the body.
struct Item {
  std::string data;
  // Result of a size query (null buffer) and of a read.
  std::int32_t size_result = kHostOk;
  std::int32_t read_result = kHostOk;
  // Length a size query reports; data plus the terminating zero when unset.
  std::optional<std::uint32_t> size;
  // Length a read reports; the bytes copied when unset.
  std::optional<std::uint32_t> delivered;
};

inline Item MakeItem(std::string data) {
  Item item;
  item.data = std::move(data);
  return item;
}

struct Upload {
  std::wstring path;
  std::wstring name;
  std::wstring field;
  std::uint32_t number = 0;
};

// The request a call of a member function (GetFirst, Release,
// GetHandlerName) is recorded under: those calls carry none.
inline constexpr std::int32_t kNoRequest = INT32_MIN;

struct Call {
  std::int32_t request;
  std::string text;
};

class Host {
 public:
  static Host& Instance();

  // Forgets every script and capture, and any list not given back.
  void Reset();

  // Script. Absent names answer kHostItemAbsent and leave the length alone.
  std::map<std::string, Item> variables;    // exact names, as a host would
  std::map<std::string, Item> form_fields;  // exact names
  std::optional<Item> body;

  // ReadUploadedFilesList: hands out a list of `uploads` when has_list.
  bool has_list = false;
  std::int32_t list_result = kHostOk;
  std::vector<Upload> uploads;
  std::optional<std::uint32_t> list_count;  // count at byte 16; uploads.size() when unset

  std::int32_t write_result = kHostOk;
  std::int32_t flush_result = kHostOk;
  std::int32_t mime_result = kHostOk;

  // Off for benchmarks: output is still captured, calls are not.
  bool record_calls = true;

  // Captured.
  std::string output;
  std::string flushed;  // output as of the last flush
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;  // name and value, in order
  std::vector<Call> calls;
  int lists_handed_out = 0;
  int lists_released = 0;

  // The texts of the calls, a run of WriteOutput calls shown as one
  // "WriteOutput" entry.
  std::vector<std::string> CallTexts() const;
  // True when every call of a host function carried `request`.
  bool AllCallsFor(std::int32_t request) const;

  // Internal to the fake's host functions.
  void Record(std::int32_t request, std::string text);
  std::int32_t ReadItem(const Item* item, char* buffer, std::uint32_t* length);
  std::int32_t HandOutList(UploadedFilesList** list);
  void ReleaseList(UploadedFilesList* list);

 private:
  class List;
  std::vector<std::unique_ptr<List>> lists_;
};

// The request-context object the host hands to certmgtRun.
class Context : public RequestContext {
 public:
  explicit Context(const wchar_t* handler_name) : handler_name_(handler_name) {}
  const zr::tav::WideStringBase& Name() const noexcept { return handler_name_; }

 private:
  zr::tav::WideStringBase handler_name_;
};

}  // namespace fakehost
