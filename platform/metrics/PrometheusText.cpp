/*
 * Appends metric families and samples to one growing string. Both kinds of Sample value,
 * floating-point and integer, go through Begin, which writes the name, the labels and a separating
 * space; Sample then adds the value and the line feed. Nothing checks that Family came first, so
 * the caller keeps that order.
 */
#include "platform/metrics/PrometheusText.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zr::metrics {
namespace {

// Help texts escape backslash and line feed; label values also the double
// quote. A raw line feed would end the sample line and corrupt the document.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

}  // namespace

void tExposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  AppendEscaped(text_, help, false);
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void tExposition::Begin(std::string_view name, std::initializer_list<tLabel> labels) {
  text_ += name;
  // Without labels the braces are left out altogether.
  if (labels.size() != 0) {
    text_ += '{';
    bool first = true;
    for (const tLabel& label : labels) {
      if (!first) {
        text_ += ',';
      }
      first = false;
      text_ += label.first;
      text_ += "=\"";
      AppendEscaped(text_, label.second, true);
      text_ += '"';
    }
    text_ += '}';
  }
  text_ += ' ';
}

void tExposition::Sample(std::string_view name, std::initializer_list<tLabel> labels, double value) {
  Begin(name, labels);
  // Spelled out because printf would write nan and inf in lower case.
  if (std::isnan(value)) {
    text_ += "NaN";
  } else if (std::isinf(value)) {
    text_ += value > 0 ? "+Inf" : "-Inf";
  } else {
    // The shortest text that reads back as the same value.
    char buffer[32];
    // 0.1 already reads back at 15 digits, while 1.0/3 needs 16. 17 digits suffice for any finite
    // IEEE double, so the last pass needs no fallback. Both calls follow LC_NUMERIC, which must
    // stay "C" for a decimal point.
    for (int precision = 15; precision <= 17; ++precision) {
      std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
      if (std::strtod(buffer, nullptr) == value) {
        break;
      }
    }
    text_ += buffer;
  }
  text_ += '\n';
}

void tExposition::Sample(std::string_view name, std::initializer_list<tLabel> labels, std::uint64_t value) {
  Begin(name, labels);
  text_ += std::to_string(value);
  text_ += '\n';
}

void tExposition::Sample(std::string_view name, std::initializer_list<tLabel> labels, std::int64_t value) {
  Begin(name, labels);
  text_ += std::to_string(value);
  text_ += '\n';
}

}  // namespace zr::metrics
