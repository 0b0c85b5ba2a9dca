/*
 * Rewrites connection text in two regex passes: first the password in a URL's user part, then each
 * password setting.
 */
#include "canvas/Persistency/Provenance/Credentials.h"

#include <regex>

namespace art {

  std::string withoutCredentials(std::string_view text)
  {
    // scheme://user:password@  ->  scheme://user@
    static std::regex const user_password{
      R"(([A-Za-z][A-Za-z0-9+.-]*://[^/?#@:\s"']*):[^/?#@\s"']*@)"
    };
    // password=value, password = 'quoted value', ?password=value&, also in capitals.
    static std::regex const password_setting{
      R"((^|[\s?&;"'])password\s*=\s*('([^'\\]|\\.)*'|[^\s&;"']*))", std::regex::icase
    };
    std::string out{ text };
    out = std::regex_replace(out, user_password, "$1@");
    // $1 puts back the character before the word: "?password=x&a=1" becomes
    // "?password=(hidden)&a=1".
    out = std::regex_replace(out, password_setting, "$1password=(hidden)");
    return out;
  }

}
