/*
 * Puts wrappers between the details plug-in and the real store library. The two exported functions
 * at the end go through HandOut, which asks the library's function of the same name for a
 * repository and wraps it. Each call through a wrapper opens a tLibraryWork, which decides from
 * g_library_counted whether faults are suspended for that call. DetailsRequestCases fills the
 * store once, before it builds the requests from the identifiers the store returned.
 */
#include "tests/fault/DetailsFaultStore.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "handlers/CertificateRepo.h"
#include "platform/certstore/CertificateDetailsRepo.h"
#include "platform/certstore/CertificateHistoryRepo.h"
#include "tav/Guid.h"

namespace fault {
namespace {

using zr::certstore::iCertificateDetailsRepo;
using zr::certstore::iCertificateHistoryRepo;
using zr::certstore::tCertificateDetails;
using zr::certstore::tHistoryChange;

// The library's own export of `name`: the one after this executable's.
template <typename Function>
Function* LibraryExport(const char* name) {
  // RTLD_NEXT starts the search after the object that makes the call. An ordinary lookup could
  // find this file's own function of that name, and HandOut would then call itself without end.
  return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

// Read whenever a tLibraryWork is constructed, so a change takes effect at the next library call
// and leaves a scope already open as it was.
bool g_library_counted = false;

// The library's part of a request: with faults suspended, unless the sweep
// fails the library's allocations too.
class tLibraryWork {
 public:
  tLibraryWork() {
    if (!g_library_counted) {
      quiet_.emplace();
    }
  }

 private:
  // Filled only when faults are to be suspended; its destruction at the end of the scope ends the
  // suspension.
  std::optional<tQuiet> quiet_;
};

// The library's repository, counted in the request's store capture.
template <typename Interface>
class tLibraryRepo {
 public:
  explicit tLibraryRepo(Interface* repo) : repo_(repo) { ++StoreCapture().repositories_created; }
  ~tLibraryRepo() {
    tLibraryWork work;
    // Reset by hand while `work` is alive. Left to the member's own destruction, the library's
    // repository would be deleted after `work` had ended.
    repo_.reset();
    ++StoreCapture().repositories_deleted;
  }
  tLibraryRepo(const tLibraryRepo&) = delete;
  tLibraryRepo& operator=(const tLibraryRepo&) = delete;

  Interface* operator->() const { return repo_.get(); }

 private:
  std::unique_ptr<Interface> repo_;
};

class tDetailsRepo final : public iCertificateDetailsRepo {
 public:
  explicit tDetailsRepo(iCertificateDetailsRepo* library) : library_(library) {}
  std::int32_t GetDetails(const zr::tav::Guid& id, tCertificateDetails& details) override {
    tLibraryWork work;
    return library_->GetDetails(id, details);
  }
  std::int32_t ForEachDetails(const std::function<void(const tCertificateDetails&)>& visit) override {
    tLibraryWork work;
    return library_->ForEachDetails([&visit](const tCertificateDetails& details) {
      // The visitor is the plug-in's code running inside a library call. Without this its
      // allocations would fall under the suspension above and the sweep would miss them.
      tCounted counted;
      visit(details);
    });
  }
  std::int32_t GetPem(const zr::tav::Guid& id, std::string& pem) override {
    tLibraryWork work;
    return library_->GetPem(id, pem);
  }

 private:
  tLibraryRepo<iCertificateDetailsRepo> library_;
};

class tHistoryRepo final : public iCertificateHistoryRepo {
 public:
  explicit tHistoryRepo(iCertificateHistoryRepo* library) : library_(library) {}
  // No callback here, so whatever the library allocates to fill `changes` counts as library work.
  std::int32_t ReadChanges(const std::string& since, std::vector<tHistoryChange>& changes) override {
    tLibraryWork work;
    return library_->ReadChanges(since, changes);
  }

 private:
  tLibraryRepo<iCertificateHistoryRepo> library_;
};

// Passes the library's status on unchanged, and a null repository stays null instead of being
// wrapped.
template <typename Wrapper, typename Interface>
std::int32_t HandOut(const char* name, Interface** repo) {
  // Looked up once per instantiation, not once per name, so each pair of wrapper and interface
  // must be used with a single name.
  static const auto library = LibraryExport<std::int32_t(Interface**)>(name);
  Interface* inner = nullptr;
  std::int32_t status;
  {
    tLibraryWork work;
    status = library(&inner);
  }
  // A plain tQuiet and not a tLibraryWork: the wrapper is the test's own block, and its allocation
  // must not fail even when the library's allocations do.
  tQuiet quiet;
  *repo = inner == nullptr ? nullptr : new Wrapper(inner);
  return status;
}

std::string GuidText(const zr::tav::Guid& id) {
  zr::tav::WideStringBase wide;
  return zr::tav::String(id.ToString(wide)).CStr();
}

struct tFilled {
  std::string failed;  // the step that failed, empty when all went well
  std::string leaf_id;
  std::string client_id;
};

// The store's own listing repository adds and removes, before any fault is
// armed.
tFilled Fill(const std::string& directory) {
  tFilled filled;
  // Names the stage about to run, so that an early return already carries the right text.
  filled.failed = "making the certificates";
  const std::string command = "OPENSSL='" CERTMGT_FAULT_OPENSSL "' '" CERTMGT_FAULT_MAKE_MATERIAL "' '" +
                              directory + "'";
  if (std::system(command.c_str()) != 0) {
    return filled;
  }
  ::setenv("ZRCERTSTOR_DATABASE", (directory + "/store.db").c_str(), 1);
  // The final 1 above overwrites an inherited value, so the steps below fill the database in this
  // directory.
  zr::certificateManagement::iCertificateRepo* raw = nullptr;
  filled.failed = "opening the store";
  if (GetCertificateRepo(&raw) != 0) {
    return filled;
  }
  const std::unique_ptr<zr::certificateManagement::iCertificateRepo> repo(raw);
  const auto path = [&](const char* name) { return zr::tav::String((directory + "/" + name).c_str()); };
  // Keeps the first failure only, with its status: -5 from the second step would give "adding the
  // leaf: -5". Later steps still run, as their calls are evaluated before this is entered.
  const auto step = [&](const char* what, std::int32_t status) {
    if (status != 0 && filled.failed.empty()) {
      filled.failed = std::string(what) + ": " + std::to_string(status);
    }
  };
  // Must come before the first step, which records nothing while a text is present.
  filled.failed.clear();
  zr::tav::Guid root, leaf, client, spare;
  step("adding the root", repo->AddCertificate(path("root.pem"), root));
  step("adding the leaf", repo->AddCertificate(path("leaf.pem"), leaf));
  step("adding the client certificate",
       repo->AddCertificateWithKey(path("client.pem"), path("client.p8"), zr::tav::String("sweep"), client));
  step("adding the spare", repo->AddCertificate(path("spare.pem"), spare));
  step("removing the spare", repo->RemoveCertificate(spare));
  filled.leaf_id = GuidText(leaf);
  filled.client_id = GuidText(client);
  return filled;
}

// Removed with the process.
struct tStoreDirectory {
  std::string path;
  ~tStoreDirectory() {
    if (!path.empty()) {
      // The overload with an error code does not throw on a file system error, which matters in a
      // destructor.
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
};

tRequest Routed(const wchar_t* handler_name, const char* field = nullptr, const std::string& value = "") {
  tRequest request;
  request.handler_name = handler_name;
  if (field != nullptr) {
    request.form_fields[field] = value;
  }
  return request;
}

}  // namespace

void FailLibraryAllocations(bool on) { g_library_counted = on; }

std::vector<tNamedRequest> DetailsRequestCases(std::string& failed) {
  // Constructed before `filled`, whose initialiser sets the path before calling Fill, so the
  // directory is removed at exit even if filling stops half-way.
  static tStoreDirectory directory;
  // Runs on the first call only; a failure is kept and reported again by every later call.
  static const tFilled filled = [] {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/certinfo-fault-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      tFilled none;
      none.failed = "making a directory";
      return none;
    }
    directory.path = pattern;
    return Fill(directory.path);
  }();
  failed = filled.failed;
  if (!failed.empty()) {
    return {};
  }
  tRequest unknown = Routed(L"certificateGetDetailsX");
  unknown.body = "<details certID=\"" + filled.leaf_id + "\"/>";
  // DetailsAllocationFaultTest picks requests by index and expects exactly eight, so its size
  // check and its parameter range must change with this list.
  return {
      {"all details", Routed(L"certificateGetAllDetails")},
      {"details of one", Routed(L"certificateGetDetails", "certID", filled.leaf_id)},
      {"details of a malformed identifier", Routed(L"certificateGetDetails", "certID", "{not-a-guid}")},
      {"PEM with its chain", Routed(L"certificateGetPEM", "certID", filled.client_id)},
      {"history", Routed(L"certificateGetHistory")},
      {"history since a day to come", Routed(L"certificateGetHistory", "since", "2999-01-01")},
      {"history since a malformed day", Routed(L"certificateGetHistory", "since", "yesterday")},
      {"unknown handler", unknown},
  };
}

}  // namespace fault

// C linkage gives this the same plain symbol name that HandOut looks up in the library.
extern "C" std::int32_t GetCertificateDetailsRepo(zr::certstore::iCertificateDetailsRepo** repo) {
  return fault::HandOut<fault::tDetailsRepo>("GetCertificateDetailsRepo", repo);
}

extern "C" std::int32_t GetCertificateHistoryRepo(zr::certstore::iCertificateHistoryRepo** repo) {
  return fault::HandOut<fault::tHistoryRepo>("GetCertificateHistoryRepo", repo);
}
