/*
 * Collects an error text in pieces and renders it on demand. Streamed values and manipulators
 * extend the message, callers append context lines, and what() formats everything once into a
 * cache that is cleared when the message or context grows. Number formatting survives between
 * insertions because flags and precision live in the exception, while the stream is new each time.
 */
#include "cetlib_except/exception.h"

#include <iostream>

namespace cet {

  exception::exception(Category const& category)
    : category_{ category }
  {
  }

  exception::exception(Category const& category, std::string const& message)
    : category_{ category }
    , message_{ message }
  {
  }

  exception::exception(Category const& category, std::string const& message, exception const& cause)
    : category_{ category }
    , message_{ message }
    , context_{ cause.context_ }
  {
    category_.insert(category_.end(), cause.category_.begin(), cause.category_.end());
    if (!cause.message_.empty()) {
      // Puts the cause's message on a line of its own; a message that already ends in a newline
      // gets no second one.
      if (!message_.empty() && message_.back() != '\n') message_ += '\n';
      message_ += cause.message_;
    }
  }

  exception::exception(exception const& other) = default;
  exception& exception::operator=(exception const& other) = default;
  exception::~exception() noexcept = default;

  std::string const& exception::category() const noexcept
  {
    static std::string const none;
    return category_.empty() ? none : category_.front();
  }

  std::string exception::explain_self() const
  {
    return message_;
  }

  void exception::add_context(std::string line)
  {
    context_.push_back(std::move(line));
    what_.clear();
  }

  exception& exception::operator<<(std::ostream& (*manip)(std::ostream&))
  {
    std::ostringstream os;
    os.flags(flags_);
    os.precision(precision_);
    os << manip;
    message_ += os.str();
    what_.clear();
    return *this;
  }

  exception& exception::operator<<(std::ios_base& (*manip)(std::ios_base&))
  {
    std::ostringstream os;
    os.flags(flags_);
    os.precision(precision_);
    os << manip;
    // A manipulator such as std::hex yields no text, so only the format state is kept and the
    // cached what_ stays valid.
    flags_ = os.flags();
    precision_ = os.precision();
    return *this;
  }

  char const* exception::what() const noexcept
  {
    if (what_.empty()) {
      // what() is noexcept, so a failed allocation must not escape. what_ is assigned last and
      // stays empty on failure, so the next call tries again.
      try {
        std::string const& cat = category();
        std::string text = "---- " + cat + " BEGIN\n";
        if (!message_.empty()) {
          text += "  " + message_;
          if (message_.back() != '\n') text += '\n';
        }
        for (auto const& line : context_)
          text += "  " + line + "\n";
        text += "---- " + cat + " END\n";
        what_ = std::move(text);
      } catch (...) {
        return "cet::exception (out of memory while formatting)";
      }
    }
    return what_.c_str();
  }

} // namespace cet
