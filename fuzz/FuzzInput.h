#pragma once

// The input of the whole-request targets: `kFlags` flag bytes, then text
// segments separated by zero bytes (a missing segment reads as empty).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

template <std::size_t kFlags>
struct tSegmentedInput {
  std::uint8_t flags[kFlags] = {};
  std::vector<std::string> segments;
  std::size_t next = 0;

  std::string Next() { return next < segments.size() ? segments[next++] : std::string(); }
  bool Flag(int byte, int bit) const { return (flags[byte] >> bit & 1) != 0; }

  static tSegmentedInput Decode(const std::uint8_t* data, std::size_t size) {
    tSegmentedInput input;
    std::size_t i = 0;
    for (; i < kFlags && i < size; ++i) {
      input.flags[i] = data[i];
    }
    std::string segment;
    for (; i < size; ++i) {
      if (data[i] == 0) {
        input.segments.push_back(segment);
        segment.clear();
      } else {
        segment.push_back(static_cast<char>(data[i]));
      }
    }
    input.segments.push_back(segment);
    return input;
  }
};

// Each byte as one wide unit, as a host's text of that byte would arrive.
inline std::wstring Widen(const std::string& bytes) {
  std::wstring units;
  for (const char c : bytes) {
    units.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  }
  return units;
}
