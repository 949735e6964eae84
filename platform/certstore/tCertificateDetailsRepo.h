#pragma once

#include <memory>
#include <string>

#include "platform/certstore/CertificateDetailsRepo.h"
#include "platform/certstore/internal/CertificateDetails.h"
#include "platform/certstore/internal/CertificateStore.h"

namespace zr::certstore {

// The repository handed out by GetCertificateDetailsRepo: one database
// connection, taken from and given back to the library's pool like the
// listing's. Raises nothing but std::bad_alloc.
class tCertificateDetailsRepo final : public iCertificateDetailsRepo {
 public:
  explicit tCertificateDetailsRepo(std::unique_ptr<internal::tCertificateStore> store)
      : store_(std::move(store)) {}
  ~tCertificateDetailsRepo() override;
  tCertificateDetailsRepo(const tCertificateDetailsRepo&) = delete;
  tCertificateDetailsRepo& operator=(const tCertificateDetailsRepo&) = delete;

  std::int32_t GetDetails(const tav::Guid& id, tCertificateDetails& details) override;
  std::int32_t ForEachDetails(const std::function<void(const tCertificateDetails&)>& visit) override;
  std::int32_t GetPem(const tav::Guid& id, std::string& pem) override;

  // The clock the answers are given at; the tests set it.
  void SetClock(std::int64_t (*now)()) { now_ = now; }

 private:
  std::unique_ptr<internal::tCertificateStore> store_;
  std::int64_t (*now_)() = nullptr;
};

// The repository's operations on a connection the caller holds, at the time
// `now` (seconds since the epoch); the admin tool uses them directly.
std::int32_t EveryDetails(internal::tCertificateStore& store, std::int64_t now,
                          const std::function<void(const tCertificateDetails&)>& visit);
std::int32_t DetailsOf(internal::tCertificateStore& store, std::int64_t now, const tav::Guid& id,
                       tCertificateDetails& details);
std::int32_t PemOf(internal::tCertificateStore& store, const tav::Guid& id, std::string& pem);

}  // namespace zr::certstore
