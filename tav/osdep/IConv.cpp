#include "tav/osdep/IConv.h"

#include <iconv.h>

#include <cstddef>
#include <cstring>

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

}  // namespace

std::uint32_t ConvertToWide(const char* first, const char* last, const char* codeset,
                            wchar_t* out, wchar_t*& out_end) {
  return Convert(OpenOrRaise("wchar_t", codeset), first, last, out, out_end);
}

std::uint32_t ConvertFromWide(const wchar_t* first, const wchar_t* last, const char* codeset,
                              char* out, char*& out_end) {
  return Convert(OpenOrRaise(codeset, "wchar_t"), first, last, out, out_end);
}

}  // namespace zr::tav::osdep
