// Text forms of a GUID.
#include "stream/guid_text.h"

#include <cstdio>

namespace kx_stream_ns {

std::string GuidToText(const uint8_t (&guid)[16], int form) {
  switch (form) {
    case 0: {
      // Data1, Data2 and Data3 are stored least significant byte first.
      char text[37];
      // Indexes run backwards within the first three groups to print most significant byte first:
      // bytes 78 56 34 12 give "12345678". 32 digits, 4 hyphens and the NUL fill the 37 chars.
      std::snprintf(text, sizeof text,
                    "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid[3],
                    guid[2], guid[1], guid[0], guid[5], guid[4], guid[7], guid[6], guid[8], guid[9],
                    guid[10], guid[11], guid[12], guid[13], guid[14], guid[15]);
      return text;
    }
    case 1:
      // The explicit length keeps zero bytes, which would otherwise end the string.
      return std::string(reinterpret_cast<const char*>(guid), 16);
    case 2: {
      bool zero = true;
      for (uint8_t b : guid) zero = zero && b == 0;
      if (zero) return "0";
      uint32_t w[4];
      for (int i = 0; i < 4; ++i)
        w[i] = uint32_t{guid[4 * i]} | uint32_t{guid[4 * i + 1]} << 8 |
               uint32_t{guid[4 * i + 2]} << 16 | uint32_t{guid[4 * i + 3]} << 24;
      uint32_t g[22];
      // The 128 bits are cut into 21 groups of six, lowest bits first, and a last one of two.
      for (int i = 0; i < 5; ++i) g[i] = (w[0] >> (6 * i)) & 0x3F;
      // Straddles two words: the top 2 bits of w[0] go above the low 4 of w[1].
      g[5] = ((w[0] >> 30) << 4) | (w[1] & 0x0F);
      for (int i = 0; i < 4; ++i) g[6 + i] = (w[1] >> (4 + 6 * i)) & 0x3F;
      g[10] = ((w[1] >> 28) << 2) | (w[2] & 0x03);
      for (int i = 0; i < 5; ++i) g[11 + i] = (w[2] >> (2 + 6 * i)) & 0x3F;
      for (int i = 0; i < 5; ++i) g[16 + i] = (w[3] >> (6 * i)) & 0x3F;
      g[21] = w[3] >> 30;
      std::string out(22, '\0');
      // Adding 63 maps 0 to '?' and 63 to '~', so every character is printable ASCII.
      for (int i = 0; i < 22; ++i) out[i] = static_cast<char>(g[i] + 63);
      return out;
    }
    default:
      return {};
  }
}

}  // namespace kx_stream_ns
