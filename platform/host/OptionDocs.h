#pragma once

#include <cstdio>
#include <string>

namespace zr::host {

// --help: the usage lines and every option of the table, wrapped to a
// terminal's width.
void WriteHostHelp(std::FILE* out);

// The options as man(7) paragraphs, for the OPTIONS section of wshost(8).
std::string HostManOptions();

}  // namespace zr::host
