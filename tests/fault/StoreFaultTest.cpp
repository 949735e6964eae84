// The store's database fails underneath it at each file-system step in turn
// (a custom VFS, installed as the default). Afterwards the database must pass
// SQLite's integrity check and hold exactly the certificates it held before
// the operation (when it failed) or after it (when it succeeded): never half
// of an addition or removal.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/internal/History.h"
#include "tests/fault/FaultyVfs.h"

namespace {

using zr::certstore::internal::tCertificateStore;
using zr::certstore::internal::tIdentifier;
using zr::certstore::internal::tListedRow;

const std::string kMaterial = CERTMGT_FAULT_MATERIAL;

// The subject of every certificate, in the store's order. Identifiers are
// fresh for every addition, so the sweep's rebuilt stores differ in them.
using tState = std::vector<std::string>;

std::string Describe(const tListedRow& row) {
  return std::string(row.subject[0].data, row.subject[0].length);
}

class StoreFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faultyvfs::Install();
    char dir[] = "/tmp/certmgt-store-fault-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    faultyvfs::Arm(0);
    RemoveDatabase();
    ::rmdir(dir_.c_str());
  }

  std::string Path() const { return dir_ + "/store.db"; }
  void RemoveDatabase() {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::remove((Path() + suffix).c_str());
    }
  }

  // A fresh database holding certificate a.
  tIdentifier Reset() {
    RemoveDatabase();
    auto store = tCertificateStore::Open(Path());
    tIdentifier id{};
    const std::string a = kMaterial + "/a.pem";
    EXPECT_TRUE(store != nullptr);
    EXPECT_EQ(store->AddCertificate(a.c_str(), a.size(), id), zr::certstore::kStatusOk);
    return id;
  }

  // Read with the faults off, on a connection of its own.
  tState State() {
    tState state;
    auto store = tCertificateStore::Open(Path());
    EXPECT_TRUE(store != nullptr);
    if (store != nullptr) {
      EXPECT_EQ(store->ForEachCertificate([&](const tListedRow& row) {
                  state.push_back(Describe(row));
                }),
                zr::certstore::kStatusOk);
      // A change and its history row are one: the history is part of the state.
      EXPECT_EQ(zr::certstore::internal::ForEachHistoryRow(*store, "", [&](const zr::certstore::internal::tHistoryRow& row) {
                  state.push_back("history " + row.action + " " + row.fingerprint_hex);
                }),
                zr::certstore::kStatusOk);
    }
    return state;
  }

  std::string IntegrityCheck() {
    sqlite3* db = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(Path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return result;
  }

  // Runs `operation` (opening its own connection, as the store does per
  // request) with the n-th step failing, for every n until it completes
  // without reaching it.
  void Sweep(const std::function<std::int32_t(const tIdentifier&)>& operation) {
    const tIdentifier stored = Reset();
    const tState before = State();
    ASSERT_EQ(operation(stored), zr::certstore::kStatusOk);
    const tState after = State();
    std::vector<std::string> steps;
    for (std::uint64_t n = 1;; ++n) {
      const tIdentifier id = Reset();
      faultyvfs::Arm(n);
      const std::int32_t status = operation(id);
      const bool failed = faultyvfs::Failed();
      const std::string step = faultyvfs::FailedStep();
      faultyvfs::Arm(0);
      if (!failed) {
        EXPECT_EQ(status, zr::certstore::kStatusOk);
        break;
      }
      SCOPED_TRACE("step " + std::to_string(n) + ": " + step + " failed, status " +
                   std::to_string(status));
      steps.push_back(step);
      EXPECT_EQ(IntegrityCheck(), "ok");
      const tState state = State();
      EXPECT_EQ(state, status == zr::certstore::kStatusOk ? after : before);
      if (HasFailure()) {
        break;
      }
    }
    // The sweep must have reached the steps that matter.
    EXPECT_GT(steps.size(), 5u);
  }

  std::string dir_;
};

TEST_F(StoreFaultTest, AdditionIsWholeOrAbsent) {
  const std::string b = kMaterial + "/b.pem";
  Sweep([&](const tIdentifier&) -> std::int32_t {
    auto store = tCertificateStore::Open(Path());
    if (store == nullptr) return zr::certstore::kStatusDatabaseError;
    tIdentifier id{};
    return store->AddCertificate(b.c_str(), b.size(), id);
  });
}

TEST_F(StoreFaultTest, RemovalIsWholeOrAbsent) {
  Sweep([&](const tIdentifier& id) -> std::int32_t {
    auto store = tCertificateStore::Open(Path());
    if (store == nullptr) return zr::certstore::kStatusDatabaseError;
    return store->RemoveCertificate(id);
  });
}

TEST_F(StoreFaultTest, ListingFailsOrIsComplete) {
  Sweep([&](const tIdentifier&) -> std::int32_t {
    auto store = tCertificateStore::Open(Path());
    if (store == nullptr) return zr::certstore::kStatusDatabaseError;
    std::size_t rows = 0;
    const std::int32_t status = store->ForEachCertificate([&](const tListedRow&) { ++rows; });
    return status == zr::certstore::kStatusOk && rows != 1 ? -1 : status;
  });
}

}  // namespace
