#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace zr::metrics {

using tLabel = std::pair<std::string_view, std::string_view>;

// Builds a document in the Prometheus text exposition format (version
// 0.0.4). Names are the caller's constants and are written as given; label
// values and help texts are escaped by the format's rules, so any text a
// certificate or a request holds can go in. Each family is announced once
// with Family and its samples follow it. Raises only std::bad_alloc.
class tExposition {
 public:
  // "counter", "gauge", "histogram" or "untyped".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<tLabel> labels, double value);
  void Sample(std::string_view name, std::initializer_list<tLabel> labels, std::uint64_t value);
  void Sample(std::string_view name, std::initializer_list<tLabel> labels, std::int64_t value);

  const std::string& Text() const noexcept { return text_; }

 private:
  void Begin(std::string_view name, std::initializer_list<tLabel> labels);

  std::string text_;
};

// Content-Type of a document built by tExposition.
inline constexpr char kExpositionContentType[] = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace zr::metrics
