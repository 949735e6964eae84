// Hot paths of the utility library, each next to the peer it is judged by:
// the standard library, the C library, or the mechanism the code replaced.
// Run with --benchmark_repetitions=3 and compare medians of one run.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <strings.h>

#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <locale>
#include <string>

#include "tav/Guid.h"
#include "tav/StringBase.h"
#include "tav/osdep/IPAddress.h"
#include "tav/osdep/StringToInteger.h"
#include "tav/osdep/internal/ClassicLocale.h"

namespace zr::tav::bench {
namespace {

// The pieces an XML writer appends: names, quotes, short values.
constexpr const char* kPieces[] = {"<", "certificate", " ", "certID", "=\"",
                                   "{5DCB1616-8ADE-4496-8D70-895D84034A17}", "\"", "/>\n"};
constexpr int kPieceRounds = 1000;

void BM_AppendPieces_String(benchmark::State& state) {
  std::uint32_t lengths[8];
  for (int i = 0; i < 8; ++i) {
    lengths[i] = static_cast<std::uint32_t>(std::char_traits<char>::length(kPieces[i]));
  }
  for (auto _ : state) {
    String out;
    for (int round = 0; round < kPieceRounds; ++round) {
      for (int i = 0; i < 8; ++i) {
        out.Append(kPieces[i], lengths[i]);
      }
    }
    benchmark::DoNotOptimize(out.CStr());
  }
}
BENCHMARK(BM_AppendPieces_String);

void BM_AppendPieces_StdString(benchmark::State& state) {
  std::size_t lengths[8];
  for (int i = 0; i < 8; ++i) {
    lengths[i] = std::char_traits<char>::length(kPieces[i]);
  }
  for (auto _ : state) {
    std::string out;
    for (int round = 0; round < kPieceRounds; ++round) {
      for (int i = 0; i < 8; ++i) {
        out.append(kPieces[i], lengths[i]);
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendPieces_StdString);

// The comparison as first written: std::toupper called for both bytes at
// every position. The library fetches the case table once per comparison and
// folds only bytes that differ; the results are the same.
std::int32_t CompareToUpperPerByte(const String& a, const String& b) {
  const std::uint32_t common = a.Length() < b.Length() ? a.Length() : b.Length();
  for (std::uint32_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(a.At(i));
    const auto y = static_cast<unsigned char>(b.At(i));
    const int fx = x == 0xFF ? EOF : std::toupper(x);
    const int fy = y == 0xFF ? EOF : std::toupper(y);
    if (fx != fy) {
      return fx - fy;
    }
  }
  return static_cast<std::int32_t>(std::int64_t{a.Length()} - std::int64_t{b.Length()});
}

// Names as a map keyed by String meets them: 0 equal but for case, 1 equal.
const char* const kCompared[][2] = {
    {"certificateUploadCertificate", "CERTIFICATEUPLOADCERTIFICATE"},
    {"certificateUploadCertificate", "certificateUploadCertificate"},
};

void BM_CaselessCompare_String(benchmark::State& state) {
  const String a(kCompared[state.range(0)][0]);
  const String b(kCompared[state.range(0)][1]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.Compare(b));
  }
}
BENCHMARK(BM_CaselessCompare_String)->DenseRange(0, 1);

void BM_CaselessCompare_ToUpperPerByte(benchmark::State& state) {
  const String a(kCompared[state.range(0)][0]);
  const String b(kCompared[state.range(0)][1]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CompareToUpperPerByte(a, b));
  }
}
BENCHMARK(BM_CaselessCompare_ToUpperPerByte)->DenseRange(0, 1);

void BM_CaselessCompare_strcasecmp(benchmark::State& state) {
  const std::string a(kCompared[state.range(0)][0]);
  const std::string b(kCompared[state.range(0)][1]);
  for (auto _ : state) {
    benchmark::DoNotOptimize(strcasecmp(a.c_str(), b.c_str()));
  }
}
BENCHMARK(BM_CaselessCompare_strcasecmp)->DenseRange(0, 1);

void BM_GuidParse(benchmark::State& state) {
  const WideStringBase text(L"{5DCB1616-8ADE-4496-8D70-895D84034A17}");
  for (auto _ : state) {
    const Guid guid(text);
    benchmark::DoNotOptimize(&guid);
  }
}
BENCHMARK(BM_GuidParse);

void BM_GuidParse_swscanf(benchmark::State& state) {
  const wchar_t* text = L"{5DCB1616-8ADE-4496-8D70-895D84034A17}";
  for (auto _ : state) {
    unsigned first, second, third, tail[8];
    benchmark::DoNotOptimize(std::swscanf(text, L"{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &first,
                                          &second, &third, &tail[0], &tail[1], &tail[2], &tail[3],
                                          &tail[4], &tail[5], &tail[6], &tail[7]));
  }
}
BENCHMARK(BM_GuidParse_swscanf);

void BM_GuidFormat(benchmark::State& state) {
  const Guid guid;
  WideStringBase out;
  for (auto _ : state) {
    guid.ToString(out);
    benchmark::DoNotOptimize(out.CStr());
  }
}
BENCHMARK(BM_GuidFormat);

void BM_GuidFormat_swprintf(benchmark::State& state) {
  const unsigned char t[8] = {0x8D, 0x70, 0x89, 0x5D, 0x84, 0x03, 0x4A, 0x17};
  wchar_t out[39];
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::swprintf(out, 39, L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                                           0x5DCB1616u, 0x8ADEu, 0x4496u, t[0], t[1], t[2], t[3],
                                           t[4], t[5], t[6], t[7]));
  }
}
BENCHMARK(BM_GuidFormat_swprintf);

const char* const kAddresses[] = {"192.168.100.27", "fe80::1ff:fe23:4567:890a%3",
                                  "::ffff:192.168.1.2"};

void BM_IPAddressParse(benchmark::State& state) {
  const String text(kAddresses[state.range(0)]);
  IPAddress address;
  for (auto _ : state) {
    benchmark::DoNotOptimize(address.Parse(text));
  }
  state.SetLabel(kAddresses[state.range(0)]);
}
BENCHMARK(BM_IPAddressParse)->DenseRange(0, 2);

// inet_pton knows no zones; the zone of the second text is left off.
void BM_IPAddressParse_inet_pton(benchmark::State& state) {
  std::string text = kAddresses[state.range(0)];
  text = text.substr(0, text.find('%'));
  const int family = text.find(':') == std::string::npos ? AF_INET : AF_INET6;
  unsigned char bytes[16];
  for (auto _ : state) {
    benchmark::DoNotOptimize(inet_pton(family, text.c_str(), bytes));
  }
  state.SetLabel(kAddresses[state.range(0)]);
}
BENCHMARK(BM_IPAddressParse_inet_pton)->DenseRange(0, 2);

// A certificate identifier crossing between the wide and the narrow string,
// in a UTF-8 locale as a host would run it. Each conversion opens and closes
// its own descriptor; the cached descriptor is the floor that costs.
class tUtf8Locale {
 public:
  tUtf8Locale() { std::setlocale(LC_ALL, "C.UTF-8"); }
  ~tUtf8Locale() { std::setlocale(LC_ALL, "C"); }
};

void BM_NarrowFromWide38(benchmark::State& state) {
  const tUtf8Locale locale;
  const WideStringBase wide(L"{5DCB1616-8ADE-4496-8D70-895D84034A17}");
  for (auto _ : state) {
    const String narrow(wide);
    benchmark::DoNotOptimize(narrow.CStr());
  }
}
BENCHMARK(BM_NarrowFromWide38);

void BM_WideFromNarrow38(benchmark::State& state) {
  const tUtf8Locale locale;
  const String narrow("{5DCB1616-8ADE-4496-8D70-895D84034A17}");
  for (auto _ : state) {
    const WideStringBase wide(narrow);
    benchmark::DoNotOptimize(wide.CStr());
  }
}
BENCHMARK(BM_WideFromNarrow38);

void BM_NarrowFromWide38_CachedDescriptor(benchmark::State& state) {
  const tUtf8Locale locale;
  const wchar_t* wide = L"{5DCB1616-8ADE-4496-8D70-895D84034A17}";
  iconv_t descriptor = iconv_open("", "wchar_t");
  char out[4 * 38 + 1];
  for (auto _ : state) {
    char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(wide));
    std::size_t in_left = 38 * sizeof(wchar_t);
    char* position = out;
    std::size_t room = 4 * 38;
    benchmark::DoNotOptimize(iconv(descriptor, &in, &in_left, &position, &room));
  }
  iconv_close(descriptor);
}
BENCHMARK(BM_NarrowFromWide38_CachedDescriptor);

// ReverseFind searches for its character directly; the alternative builds a
// one-character set and runs FindLastOf, an allocation per call.
void BM_ReverseFind(benchmark::State& state) {
  const String text("fe80::1ff:fe23:4567:890a%eth0");
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.ReverseFind('%'));
  }
}
BENCHMARK(BM_ReverseFind);

void BM_ReverseFind_OneCharacterSet(benchmark::State& state) {
  const String text("fe80::1ff:fe23:4567:890a%eth0");
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.FindLastOf(String(1, '%')));
  }
}
BENCHMARK(BM_ReverseFind_OneCharacterSet);

// Integer conversion takes its character classes from the one "C" locale
// through a facet reference fetched once; the alternative copies the locale
// and looks the facet up in every conversion.
void BM_ToUInt8(benchmark::State& state) {
  const String text("255");
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.ToUInt8(10));
  }
}
BENCHMARK(BM_ToUInt8);

void BM_ClassicFacet_Cached(benchmark::State& state) {
  for (auto _ : state) {
    const std::ctype<char>& ctype = osdep::internal::ClassicCType();
    benchmark::DoNotOptimize(ctype.is(std::ctype_base::digit, '7'));
  }
}
BENCHMARK(BM_ClassicFacet_Cached);

void BM_ClassicFacet_LocaleCopy(benchmark::State& state) {
  static const std::locale classic("C");
  for (auto _ : state) {
    const std::locale copy(classic);
    const std::ctype<char>& ctype = std::use_facet<std::ctype<char>>(copy);
    benchmark::DoNotOptimize(ctype.is(std::ctype_base::digit, '7'));
  }
}
BENCHMARK(BM_ClassicFacet_LocaleCopy);

}  // namespace
}  // namespace zr::tav::bench

BENCHMARK_MAIN();
