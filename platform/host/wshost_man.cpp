// Writes the man page wshost(8): its prose from a template, its OPTIONS
// section from the option table that --help shows, so the two cannot drift.
//
//   wshost_man TEMPLATE OUTPUT VERSION
//
// The template's line "@OPTIONS@" becomes the options, "@VERSION@" anywhere
// the version.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/host/OptionDocs.h"

namespace {

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: wshost_man TEMPLATE OUTPUT VERSION\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::cerr << "wshost_man: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::string page = text.str();
  if (page.find("\n@OPTIONS@\n") == std::string::npos) {
    std::cerr << "wshost_man: " << argv[1] << " has no @OPTIONS@ line\n";
    return 1;
  }
  ReplaceAll(page, "\n@OPTIONS@\n", "\n" + zr::host::HostManOptions());
  ReplaceAll(page, "@VERSION@", argv[3]);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << page;
  out.close();
  if (!out) {
    std::cerr << "wshost_man: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
