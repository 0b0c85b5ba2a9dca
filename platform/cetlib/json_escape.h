#ifndef trevan_platform_cetlib_json_escape_h
#define trevan_platform_cetlib_json_escape_h

// Text made safe inside a JSON string (without the quotes): quotes, backslashes and control
// characters escaped, and '<', '>' and '&' as \u escapes too, so that the JSON may also sit
// inside an HTML page.

#include <cstdio>
#include <string>
#include <string_view>

namespace cet {

  inline std::string json_escape(std::string_view text)
  {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out;
  }

}

#endif
