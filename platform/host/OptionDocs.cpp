/*
 * Renders the table from HostOptions() twice, as two-column terminal help and as man(7) source, so
 * both list the same options in the same order. The help path wraps each description, while the
 * manual path escapes it and leaves the filling of lines to the renderer.
 */
#include "platform/host/OptionDocs.h"

#include "platform/host/HostOptions.h"

namespace zr::host {
namespace {

constexpr std::size_t kHelpColumn = 26;
constexpr std::size_t kHelpWidth = 79;

std::string Label(const tHostOption& option) {
  std::string label = std::string("--") + option.name;
  if (option.value_name != nullptr) {
    label += ' ';
    label += option.value_name;
  }
  return label;
}

// Word-wrapped at kHelpWidth, each line but the first indented to kHelpColumn.
std::string Wrapped(const std::string& text) {
  std::string out;
  // The caller has already padded to kHelpColumn, so a column equal to it means an empty line. A
  // word too long for any line is therefore placed there whole instead of causing another break.
  std::size_t column = kHelpColumn;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::size_t length = end - start;
    // The 1 is the joining space: at column 70 a word of 8 ends at 79 and stays, one of 9 wraps.
    if (column > kHelpColumn && column + 1 + length > kHelpWidth) {
      out += '\n';
      out.append(kHelpColumn, ' ');
      column = kHelpColumn;
    } else if (column > kHelpColumn) {
      out += ' ';
      ++column;
    }
    out.append(text, start, length);
    column += length;
    start = end + 1;
  }
  return out;
}

// man(7) text: backslashes escaped, and each word that names an option gets
// minus signs (\-), which the renderers keep apart from hyphens.
std::string Roff(const std::string& text) {
  std::string out;
  bool in_option = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '(' || c == ',') {
      in_option = false;
    } else if (c == '-' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '(') &&
               i + 1 < text.size() && text[i + 1] == '-') {
      in_option = true;
    }
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-' && in_option) {
      out += "\\-";
    } else {
      out += c;
    }
  }
  // A leading dot or apostrophe would make roff read the line as a request; \& has no width and
  // prevents that.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) {
    out.insert(0, "\\&");
  }
  return out;
}

}  // namespace

void WriteHostHelp(std::FILE* out) {
  std::fputs(
      "usage: wshost [options] --mount PREFIX=LIBRARY:ENTRYPREFIX ...\n"
      "       wshost --config FILE [options]\n",
      out);
  for (const tHostOption& option : HostOptions()) {
    std::string line = "  " + Label(option);
    // Keeps at least two blanks before the help: a 24-character label line is padded to 26, one of
    // 25 puts its help on the next line.
    if (line.size() + 1 >= kHelpColumn) {
      line += '\n';
      line.append(kHelpColumn, ' ');
    } else {
      line.append(kHelpColumn - line.size(), ' ');
    }
    line += Wrapped(option.help);
    line += '\n';
    std::fputs(line.c_str(), out);
  }
}

std::string HostManOptions() {
  std::string roff;
  for (const tHostOption& option : HostOptions()) {
    roff += ".TP\n";
    roff += option.value_name != nullptr ? ".BI " : ".B ";
    roff += Roff(std::string("--") + option.name);
    if (option.value_name != nullptr) {
      // .BI joins its arguments without blanks, so the separating space sits inside the quotes.
      roff += " \" ";
      roff += Roff(option.value_name);
      roff += '"';
    }
    roff += '\n';
    roff += Roff(option.help);
    roff += ".\n";
  }
  return roff;
}

}  // namespace zr::host
