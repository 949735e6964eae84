#pragma once

// Stores and certificates for the benchmarks that run the real store: a
// scratch directory under $TMPDIR (default /tmp) removed at exit, a fresh
// database in it per use, named through the store's environment variable.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "handlers/CertificateRepo.h"

namespace certstore_bench {

using tRepoPtr = std::unique_ptr<zr::certificateManagement::iCertificateRepo>;

// A repository from the store library, as the plug-in gets one.
tRepoPtr NewRepo();

class tScratch {
 public:
  tScratch();
  ~tScratch();
  tScratch(const tScratch&) = delete;
  tScratch& operator=(const tScratch&) = delete;

  const std::string& Dir() const { return dir_; }
  // Points the store's environment variable at a new database path.
  void UseFreshDatabase();
  std::string Database() const;

 private:
  std::string dir_;
  int databases_ = 0;
};
tScratch& Scratch();

// Files of `count` new, distinct certificates with realistic names.
std::vector<std::string> MakeFiles(std::size_t count);
// The clear private key of every MakeFiles certificate, as a PEM file.
std::string KeyFile();

// Fills a fresh database with `count` certificates: a hundred real adds,
// then copies of those rows under new identifiers and fingerprints, which is
// what the listing reads and far quicker than thousands of committed adds.
bool FillStore(std::size_t count);

}  // namespace certstore_bench
