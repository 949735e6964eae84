// Runs a fuzz target over every file of the directories (or files) named on
// the command line, so the ordinary test builds replay the seed corpora and
// the kept crash reproducers without libFuzzer. A directory that does not
// exist counts as empty: git keeps no empty regression folders.

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Sorted, so a failure names the same file on every run.
std::vector<std::string> FilesOf(const std::string& path) {
  std::vector<std::string> files;
  if (!IsDirectory(path)) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      files.push_back(path);
    }
    return files;
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    return files;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name[0] == '.') {
      continue;
    }
    const std::string full = path + "/" + name;
    if (!IsDirectory(full)) {
      files.push_back(full);
    }
  }
  ::closedir(dir);
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) {
    LLVMFuzzerInitialize(&argc, &argv);
  }
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    for (const std::string& file : FilesOf(argv[i])) {
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
      }
      const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
      std::fprintf(stderr, "replaying %s (%zu bytes)\n", file.c_str(), bytes.size());
      // A copy of exactly the input's size, so reading past it shows under
      // the sanitizers as it would under libFuzzer.
      std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
      static const std::uint8_t kEmpty = 0;
      LLVMFuzzerTestOneInput(input.empty() ? &kEmpty : input.data(), input.size());
      ++replayed;
    }
  }
  std::fprintf(stderr, "%zu inputs replayed\n", replayed);
  return 0;
}
