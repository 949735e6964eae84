#include "tav/osdep/IConv.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "tav/Exception.h"

namespace zr::tav::osdep {
namespace {

iconv_t OpenOrRaise(const char* to, const char* from) {
  iconv_t descriptor = iconv_open(to, from);
  if (descriptor == reinterpret_cast<iconv_t>(-1)) {
    ZR_TAV_RAISE(exception::InvalidLocale());
  }
  return descriptor;
}

// One conversion loop for both directions. Every failure of iconv (invalid
// or incomplete input, full output) is treated alike: while there is input and
// room left, one question mark stands for one skipped input element.
template <class In, class Out>
std::uint32_t Convert(iconv_t descriptor, const In* first, const In* last, Out* out,
                      Out*& out_end) {
  char* in = const_cast<char*>(reinterpret_cast<const char*>(first));
  std::size_t in_left = static_cast<std::size_t>(last - first) * sizeof(In);
  char* position = reinterpret_cast<char*>(out);
  std::size_t room = static_cast<std::size_t>(out_end - out) * sizeof(Out);
  while (in_left != 0 && room != 0) {
    if (iconv(descriptor, &in, &in_left, &position, &room) != static_cast<std::size_t>(-1)) {
      continue;
    }
    if (in_left == 0 || room == 0) {
      break;
    }
    if (room < sizeof(Out)) {
      break;
    }
    const Out question_mark = static_cast<Out>('?');
    std::memcpy(position, &question_mark, sizeof(Out));
    position += sizeof(Out);
    room -= sizeof(Out);
    const std::size_t skip = in_left < sizeof(In) ? in_left : sizeof(In);
    in += skip;
    in_left -= skip;
  }
  iconv_close(descriptor);
  out_end = reinterpret_cast<Out*>(position);
  return static_cast<std::uint32_t>(out_end - out);
}

// In these code sets each character below 0x80 is the one byte of its value,
// so for a text of such characters alone iconv does nothing but copy units,
// and the copy below gives the same result, stopping where the output is
// full as iconv does. Opening and closing the descriptor is most of a short
// conversion's cost (an identifier's, a name's). "" names the calling
// thread's locale code set, as it does for iconv_open.
bool AsciiMapsToItself(const char* codeset) {
  const char* name = *codeset == '\0' ? nl_langinfo(CODESET) : codeset;
  return std::strcmp(name, "UTF-8") == 0 || std::strcmp(name, "ANSI_X3.4-1968") == 0;
}

// False, writing nothing, unless every unit is below 0x80.
template <class In, class Out>
bool CopyAscii(const In* first, const In* last, Out* out, Out*& out_end, std::uint32_t& written) {
  for (const In* unit = first; unit != last; ++unit) {
    if (static_cast<std::make_unsigned_t<In>>(*unit) >= 0x80u) {
      return false;
    }
  }
  const std::size_t count =
      std::min(static_cast<std::size_t>(last - first), static_cast<std::size_t>(out_end - out));
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<Out>(first[i]);
  }
  out_end = out + count;
  written = static_cast<std::uint32_t>(count);
  return true;
}

}  // namespace

std::uint32_t ConvertToWide(const char* first, const char* last, const char* codeset,
                            wchar_t* out, wchar_t*& out_end) {
  std::uint32_t written = 0;
  if (AsciiMapsToItself(codeset) && CopyAscii(first, last, out, out_end, written)) {
    return written;
  }
  return Convert(OpenOrRaise("wchar_t", codeset), first, last, out, out_end);
}

std::uint32_t ConvertFromWide(const wchar_t* first, const wchar_t* last, const char* codeset,
                              char* out, char*& out_end) {
  std::uint32_t written = 0;
  if (AsciiMapsToItself(codeset) && CopyAscii(first, last, out, out_end, written)) {
    return written;
  }
  return Convert(OpenOrRaise(codeset, "wchar_t"), first, last, out, out_end);
}

}  // namespace zr::tav::osdep
