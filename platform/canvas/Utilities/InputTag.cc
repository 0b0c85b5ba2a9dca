/*
 * Converts input tags between their colon-separated text and their three parts, also for values
 * read from a parameter set.
 */
#include "canvas/Utilities/InputTag.h"

#include "cetlib_except/exception.h"
#include "fhiclcpp/coding.h"

#include <vector>

namespace art {

  InputTag::InputTag(std::string const& s)
  {
    // Starting with one empty part makes parts[0] exist even for empty text. Empty parts are kept:
    // "a::p" gives "a", "" and "p".
    std::vector<std::string> parts{ std::string{} };
    for (char c : s) {
      if (c == ':')
        parts.emplace_back();
      else
        parts.back() += c;
    }
    if (parts.size() > 3)
      throw cet::exception("InputTag")
        << "the input tag \"" << s << "\" has more than three ':'-separated parts";
    label_ = parts[0];
    if (parts.size() > 1) instance_ = parts[1];
    if (parts.size() > 2) process_ = parts[2];
  }

  std::string InputTag::encode() const
  {
    std::string out = label_;
    // An empty instance still gets its colon when a process follows, so that "a::p" reads back
    // unchanged.
    if (!instance_.empty() || !process_.empty()) out += ":" + instance_;
    if (!process_.empty()) out += ":" + process_;
    return out;
  }

  void decode(std::any const& a, InputTag& tag)
  {
    std::string text;
    fhicl::detail::decode(a, text);
    tag = InputTag{ text };
  }

}
