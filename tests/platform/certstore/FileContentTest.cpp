#include <fstream>
#include <iterator>
#include <string>

#include "platform/certstore/CertStoreStatus.h"
#include "platform/certstore/internal/FileContent.h"
#include "tests/platform/certstore/StoreTestSupport.h"

namespace zr::certstore::testing {
namespace {

class FileContentTest : public tStoreTest {};

std::string Read(const std::string& path, std::int32_t& status) {
  internal::tSecureBuffer content;
  status = internal::ReadBoundedFile(path.c_str(), path.size(), content);
  return std::string(content.Bytes().begin(), content.Bytes().end());
}

// The buffer starts at the size fstat reports and grows as the file turns
// out longer; the bound is checked on what was read.
TEST_F(FileContentTest, FilesAreReadWholeUpToTheBound) {
  const std::string at_bound = TempPath("at-bound");
  WriteFileBytes(at_bound, std::string(kMaxFileBytes, 'a'));
  const std::string past_bound = TempPath("past-bound");
  WriteFileBytes(past_bound, std::string(kMaxFileBytes + 1, 'a'));
  // Reports size 0 and holds this process's command line.
  const std::string unknown_size = "/proc/self/cmdline";
  std::ifstream cmdline(unknown_size, std::ios::binary);
  const std::string arguments{std::istreambuf_iterator<char>(cmdline), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(arguments.empty());

  const struct {
    std::string path;
    std::int32_t status;
    std::size_t length;
  } rows[] = {
      {at_bound, kStatusOk, kMaxFileBytes},
      {past_bound, kStatusFileTooLarge, 0},
      {unknown_size, kStatusOk, arguments.size()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    std::int32_t status = 0;
    const std::string content = Read(row.path, status);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(content.size(), row.length);
  }
  std::int32_t status = 0;
  EXPECT_EQ(Read(unknown_size, status), arguments);
}

}  // namespace
}  // namespace zr::certstore::testing
