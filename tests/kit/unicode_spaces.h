// The spaces beyond ASCII, for tests of text that a shell splits into words.
#pragma once

#include <string>
#include <vector>

namespace corvel::testkit {

// Every character outside ASCII that Unicode calls white space (U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and
// U+3000), each in UTF-8. bash ends a word at none of them.
inline std::vector<std::string> UnicodeSpaces() {
  std::vector<std::string> out;
  for (char32_t r : {0x85u, 0xA0u, 0x1680u, 0x2000u, 0x2001u, 0x2002u, 0x2003u, 0x2004u, 0x2005u, 0x2006u, 0x2007u,
                     0x2008u, 0x2009u, 0x200Au, 0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) {
    std::string s;
    if (r < 0x800) {
      s = {static_cast<char>(0xC0 | (r >> 6)), static_cast<char>(0x80 | (r & 0x3F))};
    } else {
      s = {static_cast<char>(0xE0 | (r >> 12)), static_cast<char>(0x80 | ((r >> 6) & 0x3F)),
           static_cast<char>(0x80 | (r & 0x3F))};
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace corvel::testkit
