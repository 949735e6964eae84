#pragma once

// A host for fault injection, and the allocator that fails on demand. Unlike
// the shared fakes, the host and the stores beside it (FaultListingStore.h,
// DetailsFaultStore.h) allocate nothing on behalf of a plug-in while a fault
// is armed: their own allocations are made with faults suspended, so every
// counted allocation is one the plug-in made, and a failure always lands in
// the plug-in's code.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class RequestContext;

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

// Allocations in its scope are counted again, inside a tQuiet scope: a
// store's callback into the plug-in.
class tCounted {
 public:
  tCounted();
  ~tCounted();
  tCounted(const tCounted&) = delete;
  tCounted& operator=(const tCounted&) = delete;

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
  std::vector<std::string> headers;  // "Name: value", in order
  int flushes = 0;
  std::vector<std::string> calls;  // function names, in order
  std::string failed_call;         // name of the call that was failed, if any
  int lists_handed_out = 0;
  int lists_released = 0;
};

// What a store saw of one request.
struct tStoreCapture {
  int repositories_created = 0;
  int repositories_deleted = 0;
  std::vector<std::string> calls;
};

// The store capture of the request being served, for the stores.
tStoreCapture& StoreCapture();

struct tNamedRequest {
  std::string label;
  tRequest request;
};

// The answer as a client reads it.
struct tAnswer {
  bool answered = false;
  bool well_formed = false;  // an XML document whose root has a "status"
  long status = 0;
  bool text_xml = false;
};
tAnswer ReadAnswer(const tCapture& capture);

// A plug-in's Run entry point.
using tRun = void (*)(RequestContext* context, std::int32_t request_id);

// Serves `request` through `run` (the plug-in initialised) and reports what
// the host and the store saw.
tCapture Serve(const tRequest& request, tStoreCapture& store, tRun run);

}  // namespace fault
