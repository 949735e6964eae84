#include "tav/osdep/IPAddress.h"

#include <net/if.h>

#include <cstring>

#include "tav/DynamicArray.h"
#include "tav/Exception.h"
#include "tav/osdep/StringToInteger.h"
#include "tav/osdep/Tokenizer.h"

namespace zr::tav {
namespace {

// Four decimal numbers of 0 to 255 separated by single dots, each converted
// strictly (an empty number, a space or a value above 255 fails). Leading
// zeros are decimal. `target` is written only on success.
bool ParseIPv4(const String& text, std::uint8_t* target) {
  DynamicArray<TokenSpan> spans;
  std::uint32_t inner_empty = 0;
  SplitIntoSpans(text, String("."), false, spans, inner_empty);
  if (spans.Count() != 4) {
    return false;
  }
  std::uint8_t bytes[4];
  try {
    for (std::uint32_t i = 0; i < 4; ++i) {
      bytes[i] = osdep::ToUnsigned<std::uint8_t>(text.Begin() + spans[i].offset,
                                                  spans[i].length, 10);
    }
  } catch (const exception::UnableToConvert&) {
    return false;
  }
  std::memcpy(target, bytes, sizeof(bytes));
  return true;
}

// Up to eight groups of 1 to 4 hex digits separated by colons, one "::"
// standing for the groups left out, an optional IPv4 tail and an optional
// zone after the last %. `address` and `scope_id` are written only on
// success.
bool ParseIPv6(const String& text, std::uint8_t (&address)[16], std::uint32_t& scope_id) {
  try {
    std::uint32_t zone = 0;
    String zoned_address;
    const String* address_text = &text;
    const std::uint32_t percent = text.ReverseFind('%');
    if (percent != npos) {
      if (percent == text.Length() - 1) {
        ZR_TAV_RAISE(exception::UnableToConvert());
      }
      const String zone_text = text.SubString(percent + 1);
      // if_nametoindex reads only up to a zero byte: "lo" followed by a zero
      // byte and more text is no interface name, and goes to the number rule.
      if (zone_text.Find('\0') == npos) {
        zone = if_nametoindex(zone_text.CStr());
      }
      if (zone == 0) {
        zone = zone_text.ToUInt32(10);
      }
      zoned_address = text.SubString(0, percent);
      address_text = &zoned_address;
    }

    DynamicArray<TokenSpan> spans;
    std::uint32_t inner_empty = 0;
    SplitIntoSpans(*address_text, String(":"), true, spans, inner_empty);
    const std::uint32_t count = spans.Count();
    if (count < 3 || count > 8 || inner_empty > 1) {
      return false;
    }
    // The bytes left for the one inner empty span, the "::".
    int gap = 16;
    for (const TokenSpan& span : spans) {
      gap -= span.length > 4 ? 4 : span.length > 0 ? 2 : 0;
    }
    if (gap < 0) {
      return false;
    }

    // Filled from the end. The groups take 16 - gap bytes and at most one
    // inner empty span adds the gap, so `filled` never passes 16.
    std::uint8_t buffer[16];
    std::uint32_t filled = 0;
    for (std::uint32_t i = count; i-- > 0;) {
      const TokenSpan& span = spans[i];
      std::uint8_t* const slot_end = buffer + (16 - filled);
      if (span.length > 4) {
        // An IPv4 tail runs to the end of the address text: groups after it
        // make it fail.
        const String tail(address_text->Begin() + span.offset, address_text->End());
        if (!ParseIPv4(tail, slot_end - 4)) {
          return false;
        }
        filled += 4;
      } else if (span.length > 0) {
        const std::uint16_t group =
            osdep::ToUnsigned<std::uint16_t>(address_text->Begin() + span.offset, span.length, 16);
        slot_end[-2] = static_cast<std::uint8_t>(group >> 8);
        slot_end[-1] = static_cast<std::uint8_t>(group);
        filled += 2;
      } else if (i != 0 && i != count - 1) {
        const auto zeros = static_cast<std::uint32_t>(gap);
        std::memset(slot_end - zeros, 0, zeros);
        filled += zeros;
      }
    }
    if (filled != 16) {
      return false;
    }
    std::memcpy(address, buffer, sizeof(buffer));
    scope_id = zone;
    return true;
  } catch (const exception::UnableToConvert&) {
    return false;
  }
}

}  // namespace

IPAddress::IPAddress(const String& text) {
  if (!Parse(text)) {
    ZR_TAV_RAISE(exception::InvalidArgument());
  }
}

bool IPAddress::Parse(const String& text) {
  *this = IPAddress();
  if (text.IsEmpty()) {
    return true;
  }
  if (text.Find(':') != npos && ParseIPv6(text, address_, scope_id_)) {
    family_ = kIPv6;
    return true;
  }
  if (text.Find('.') != npos && ParseIPv4(text, address_)) {
    family_ = kIPv4;
    return true;
  }
  return false;
}

}  // namespace zr::tav
