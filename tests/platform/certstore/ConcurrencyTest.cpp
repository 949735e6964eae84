/*
 * Puts one certificate store under load from several threads and a second process, for both
 * backends, and checks what is left in it. Workers report faults as text, because a forked child
 * cannot use the test framework's assertions. The child sends its results through a pipe, one per
 * line, and the parent compares them with what the store lists. The order matters: fork before
 * starting threads, read the pipe to its end, then judge the store. The last test kills the child
 * in the middle of its work and inspects each certificate that remains.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/x509.h>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/CertificateStore.h"
#include "platform/certstore/internal/PrivateKeyFile.h"
#include "platform/certstore/tCertificateRepo.h"
#include "tests/platform/certstore/StoreTestSupport.h"

namespace zr::certstore::testing {
namespace {

// Fork-safe: no gtest assertions, a text that names the first fault instead.
struct tWorkerOutcome {
  // Identifiers this worker added and did not remove again, so they must still be in the store
  // when it ends.
  std::set<std::string> kept;
  // Empty as long as nothing went wrong; AddListRemove stops its loop once this is set.
  std::string failure;
};

// The status of the call is dropped, since a pointer that stays null already tells the caller that
// it failed.
tRepoPtr RepoOrNull() {
  certificateManagement::iCertificateRepo* repo = nullptr;
  GetCertificateRepo(&repo);
  return tRepoPtr(repo);
}

// Like the plug-in, one repository per operation. Adds every file, checks
// after each add that a listing holds each identifier at most once and all
// of this worker's live ones, and removes every other certificate again.
tWorkerOutcome AddListRemove(const std::vector<std::string>& files) {
  tWorkerOutcome outcome;
  std::vector<tav::Guid> added;
  for (std::size_t i = 0; i < files.size() && outcome.failure.empty(); ++i) {
    tRepoPtr repo = RepoOrNull();
    if (repo == nullptr) {
      outcome.failure = "no repository";
      break;
    }
    tav::Guid id;
    const std::int32_t status = repo->AddCertificate(files[i].c_str(), id);
    if (status != kStatusOk) {
      outcome.failure = "add " + files[i] + " gave " + std::to_string(status);
      break;
    }
    added.push_back(id);
    outcome.kept.insert(GuidText(id));
    // Every odd index removes the certificate added just before it. With 12 files, indexes 0, 2,
    // 4, 6, 8 and 10 go and the six odd ones stay.
    if (i % 2 == 1) {
      // The removal goes through a second repository while the first is still open, so the listing
      // below, taken from the first, follows a change made elsewhere.
      tRepoPtr remover = RepoOrNull();
      const tav::Guid& victim = added[i - 1];
      if (remover == nullptr || remover->RemoveCertificate(victim) != kStatusOk) {
        outcome.failure = "remove " + GuidText(victim) + " failed";
        break;
      }
      outcome.kept.erase(GuidText(victim));
    }
    // Other workers add and remove at the same time, so the listing may hold identifiers unknown
    // here. Only duplicates and missing own entries count as faults.
    repo->OpenCertificateList();
    std::set<std::string> listed;
    for (certificateManagement::iCertificate* const* p = repo->CertificatesBegin(); p != repo->CertificatesEnd();
         ++p) {
      if (!listed.insert(GuidText((*p)->GetCertificateId())).second) {
        outcome.failure = "listed twice: " + GuidText((*p)->GetCertificateId());
      }
    }
    repo->CloseCertificateList();
    for (const std::string& mine : outcome.kept) {
      if (listed.count(mine) == 0) {
        outcome.failure = "missing from the listing: " + mine;
      }
    }
  }
  return outcome;
}

std::set<std::string> ListedIds(certificateManagement::iCertificateRepo& repo) {
  std::set<std::string> ids;
  repo.OpenCertificateList();
  for (certificateManagement::iCertificate* const* p = repo.CertificatesBegin(); p != repo.CertificatesEnd(); ++p) {
    ids.insert(GuidText((*p)->GetCertificateId()));
  }
  repo.CloseCertificateList();
  return ids;
}

// A write to a pipe may take only part of the text, so the loop goes on from the first unsent
// byte. An error gives false.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns at end of file, which a pipe reaches only when no process holds its write end any more.
// A read error also ends the loop, and the text read so far is returned.
std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Only text ended by a newline counts: "a\nb" gives just "a". A line cut short when its writer was
// killed is therefore dropped and not taken for an identifier.
std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.insert(text.substr(start, end - start));
  }
  return lines;
}

// A second process running `body` with the write end of a pipe; its exit
// status is what `body` returns. pid is -1 when the fork failed.
struct tChild {
  pid_t pid;
  // Read end of the pipe, which the caller has to close.
  int output;
};

tChild Fork(const std::function<int(int)>& body) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return {-1, -1};
  }
  // Both processes now hold both ends. Each closes the one it does not use; if the parent kept the
  // write end open, ReadAll would wait forever.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::_exit(body(fds[1]));  // no atexit handlers or test teardown in the child
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {-1, -1};
  }
  return {pid, fds[0]};
}

using ConcurrencyTest = tBothBackendsTest;
CERTSTORE_BOTH_BACKENDS(ConcurrencyTest);

TEST_P(ConcurrencyTest, ThreadsAndAProcessShareOneStore) {
  constexpr int kThreads = 4;
  constexpr int kPerWorker = 12;
  // One list of files per thread, plus a last one, at index kThreads, for the child process.
  std::vector<std::vector<std::string>> files(kThreads + 1);
  for (int w = 0; w <= kThreads; ++w) {
    for (int i = 0; i < kPerWorker; ++i) {
      files[w].push_back(MakeCertificateFile(TempPath(""), "w" + std::to_string(w) + "c" + std::to_string(i)));
    }
  }

  // Forked before any thread exists in this process, but with an idle
  // connection kept for reuse, which the child must leave alone.
  EXPECT_TRUE(List().empty());
  const tChild child = Fork([&](int out) {
    const tWorkerOutcome outcome = AddListRemove(files[kThreads]);
    // The first line is the verdict and the identifiers follow. The parent looks for "ok" and
    // takes it out before comparing.
    std::string report = outcome.failure.empty() ? "ok\n" : "FAIL " + outcome.failure + "\n";
    for (const std::string& id : outcome.kept) {
      report += id + "\n";
    }
    return WriteAll(out, report) && outcome.failure.empty() ? 0 : 1;
  });
  ASSERT_GE(child.pid, 0);

  // Sized before the threads start, so that each writes only its own element and the vector never
  // reallocates; no lock is needed.
  std::vector<tWorkerOutcome> outcomes(kThreads);
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] { outcomes[w] = AddListRemove(files[w]); });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  // Read to the end before waiting: a child blocked on a full pipe would never exit, and waitpid
  // would not return.
  const std::string report = ReadAll(child.output);
  ::close(child.output);
  int child_status = 0;
  ASSERT_EQ(::waitpid(child.pid, &child_status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0) << report;

  std::set<std::string> expected = Lines(report);
  ASSERT_EQ(expected.count("ok"), 1u) << report;
  expected.erase("ok");
  for (const tWorkerOutcome& outcome : outcomes) {
    EXPECT_EQ(outcome.failure, "");
    expected.insert(outcome.kept.begin(), outcome.kept.end());
  }
  // Five workers keep half of 12 certificates each, which makes 30. A smaller set would mean that
  // two workers were given the same identifier.
  EXPECT_EQ(expected.size(), std::size_t{(kThreads + 1) * kPerWorker / 2});
  tRepoPtr repo = OpenRepo();
  EXPECT_EQ(ListedIds(*repo), expected);
  EXPECT_EQ(StoreIntegrity(), "ok");
}

TEST_P(ConcurrencyTest, RacingAddsOfOneCertificateStoreItOnce) {
  constexpr int kThreads = 6;
  std::atomic<int> ready{0};
  std::vector<std::int32_t> statuses(kThreads);
  std::vector<std::thread> threads;
  const std::string file = Material("rsa.pem");
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      tRepoPtr repo = RepoOrNull();
      // Counted even when the repository is null; otherwise the other threads would spin forever.
      // The loop below holds all six back so that their adds start close together.
      ++ready;
      while (ready.load() < kThreads) {
        std::this_thread::yield();
      }
      tav::Guid id;
      statuses[t] = repo == nullptr ? kStatusDatabaseError : repo->AddCertificate(file.c_str(), id);
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), kStatusOk), 1);
  // One success and five refusals account for all six threads, so no other status, such as a
  // database error, can slip through.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), kStatusAlreadyInStore), kThreads - 1);
  EXPECT_EQ(List().size(), 1u);
}

// A writer killed at an arbitrary point: every certificate it was told about
// survives, at most one more (committed but not yet reported) is there, and
// each one is whole: its DER, and for a client its key and chain.
TEST_P(ConcurrencyTest, KilledWriterLeavesOnlyWholeCertificates) {
  const std::string key = WriteSharedKeyFile(TempPath(""));
  const std::string ca = ReadFileBytes(Material("chainca.pem"));
  std::vector<std::string> files;
  // Every fourth file, starting with index 3, also gets the CA certificate appended and is added
  // with a key, so the kill can hit both kinds of add.
  for (int i = 0; i < 400; ++i) {
    std::string file = MakeCertificateFile(TempPath(""), "crash" + std::to_string(i));
    if (i % 4 == 3) {
      WriteFileBytes(file, ReadFileBytes(file) + ca);
    }
    files.push_back(file);
  }

  const tChild child = Fork([&](int out) {
    for (std::size_t i = 0; i < files.size(); ++i) {
      tRepoPtr repo = RepoOrNull();
      if (repo == nullptr) {
        return 1;
      }
      tav::Guid id;
      const std::int32_t status = i % 4 == 3
                                      ? repo->AddCertificateWithKey(files[i].c_str(), key.c_str(), kPassword, id)
                                      : repo->AddCertificate(files[i].c_str(), id);
      // The identifier is sent only after the add has returned. At most one certificate can
      // therefore be stored without having been reported.
      if (status != kStatusOk || !WriteAll(out, GuidText(id) + "\n")) {
        return 1;
      }
    }
    return 0;
  });
  ASSERT_GE(child.pid, 0);

  // Kill once some client certificates are in, mid-stream.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string reported;
  // Fourteen lines cover indexes 0 to 13, so the client certificates 3, 7 and 11 are already in.
  while (std::count(reported.begin(), reported.end(), '\n') < 14 && std::chrono::steady_clock::now() < deadline) {
    char buffer[256];
    const ssize_t n = ::read(child.output, buffer, sizeof buffer);
    if (n <= 0) {
      break;
    }
    reported.append(buffer, static_cast<std::size_t>(n));
  }
  // The writer keeps adding during this pause, so the kill does not fall right after a reported
  // add.
  std::this_thread::sleep_for(std::chrono::milliseconds(7));
  ::kill(child.pid, SIGKILL);
  int child_status = 0;
  ASSERT_EQ(::waitpid(child.pid, &child_status, 0), child.pid);
  // Lines sent before the kill are still in the pipe. Without them the count of reported
  // certificates would be too low for the upper bound checked at the end.
  reported += ReadAll(child.output);
  ::close(child.output);
  ASSERT_TRUE(WIFSIGNALED(child_status)) << "the writer ended before it was killed";

  EXPECT_EQ(StoreIntegrity(), "ok");
  std::set<std::string> told = Lines(reported);
  ASSERT_GE(told.size(), 14u);
  const std::vector<tListedCertificate> listed = List();
  std::set<std::string> stored;
  // Opened directly on the database file, because the check needs the DER, chain and stored key
  // behind each listed entry.
  std::unique_ptr<internal::tCertificateStore> store = internal::tCertificateStore::Open(DatabaseFile());
  ASSERT_NE(store, nullptr);
  for (const tListedCertificate& certificate : listed) {
    SCOPED_TRACE(certificate.subject.fields[0]);
    stored.insert(GuidText(certificate.id));
    std::vector<std::uint8_t> der;
    std::vector<std::vector<std::uint8_t>> chain;
    std::vector<std::uint8_t> key_at_rest;
    ASSERT_EQ(store->CertificateMaterial(FromGuid(certificate.id), der, chain, key_at_rest), kStatusOk);
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy.
    const unsigned char* p = der.data();
    internal::tX509Ptr x509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    ASSERT_NE(x509, nullptr);
    EXPECT_EQ(certificate.subject.fields[0].rfind("crash", 0), 0u);
    if (certificate.type == certificateManagement::kCertificateTypeClient) {
      // The file held the certificate and one CA, so exactly one chain entry is expected beside
      // the certificate itself.
      EXPECT_EQ(chain.size(), 1u);
      internal::tPkeyPtr opened;
      EXPECT_EQ(internal::DecryptKeyAtRest(key_at_rest, kPassword, std::strlen(kPassword), opened), kStatusOk);
    } else {
      EXPECT_EQ(certificate.type, certificateManagement::kCertificateTypeTrusted);
      EXPECT_TRUE(chain.empty());
      EXPECT_TRUE(key_at_rest.empty());
    }
  }
  for (const std::string& id : told) {
    EXPECT_EQ(stored.count(id), 1u) << id;
  }
  // With 20 reported, 20 or 21 may be stored: the extra one was committed just before the kill.
  EXPECT_LE(stored.size(), told.size() + 1);
  // The store takes new work after the crash.
  tRepoPtr repo = OpenRepo();
  tav::Guid id;
  EXPECT_EQ(repo->AddCertificate(Material("rsa.pem").c_str(), id), kStatusOk);
}

}  // namespace
}  // namespace zr::certstore::testing
