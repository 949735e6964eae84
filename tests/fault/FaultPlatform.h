#pragma once

// A host and a store for fault injection, and the allocator that fails on
// demand. Unlike the shared fakes, neither allocates on behalf of the plug-in
// while a fault is armed: their own allocations are made with faults
// suspended, so every counted allocation is one the plug-in made, and a
// failure always lands in the plug-in's code.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fault {

// The allocator: operator new and the utility library's AllocateOrThrow count
// every allocation of this thread; the n-th after Arm(n) fails, once.
void Arm(std::uint64_t n);
void Disarm();
// Counted allocations since the last Arm or Disarm.
std::uint64_t Counted();
bool Failed();
// Blocks from operator new not yet deleted, process-wide.
std::int64_t LiveBlocks();

// Allocations in its scope are neither counted nor failed.
class tQuiet {
 public:
  tQuiet();
  ~tQuiet();
  tQuiet(const tQuiet&) = delete;
  tQuiet& operator=(const tQuiet&) = delete;

 private:
  bool previous_;
};

struct tUpload {
  std::wstring path;
  std::wstring name;
};

// One request as the host knows it.
struct tRequest {
  std::wstring handler_name;
  std::optional<std::string> body;
  std::map<std::string, std::string> form_fields;
  bool has_list = false;
  std::vector<tUpload> uploads;
  std::string remote_address = "127.0.0.1";

  // The k-th call of a host function (1-based) answers fail_result instead;
  // 0: none fails.
  int fail_call = 0;
  std::int32_t fail_result = -67304;
};

// What the host saw of one request.
struct tCapture {
  std::string output;
  std::string mime_type;
  int flushes = 0;
  std::vector<std::string> calls;  // function names, in order
  std::string failed_call;         // name of the call that was failed, if any
  int lists_handed_out = 0;
  int lists_released = 0;
};

// The store: two certificates, one of them with the identifier below.
inline constexpr const char kStoredId[] = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
struct tStoreCapture {
  int repositories_created = 0;
  int repositories_deleted = 0;
  std::vector<std::string> calls;
};

// The requests every fault sweep serves: a listing, a removal, a removal of a
// malformed identifier, an upload with its key, and an unknown handler.
struct tNamedRequest {
  const char* label;
  tRequest request;
};
std::vector<tNamedRequest> RequestCases();

// The answer as a client reads it.
struct tAnswer {
  bool answered = false;
  bool well_formed = false;  // an XML document whose root has a "status"
  long status = 0;
  bool text_xml = false;
};
tAnswer ReadAnswer(const tCapture& capture);

// Serves `request` through certmgtRun (the service must exist) and reports
// what the host and the store saw.
tCapture Serve(const tRequest& request, tStoreCapture& store);

}  // namespace fault
