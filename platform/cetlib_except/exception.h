#ifndef cetlib_except_exception_h
#define cetlib_except_exception_h

// The framework's exception: a category plus a message built by streaming, with room for
// context lines that callers add on the way up (module label, event id, ...).

#include <exception>
#include <sstream>
#include <string>
#include <vector>

namespace cet {

  class exception : public std::exception
  {
  public:
    using Category = std::string;
    using CategoryList = std::vector<std::string>;

    explicit exception(Category const& category);
    exception(Category const& category, std::string const& message);
    exception(Category const& category, std::string const& message, exception const& cause);
    exception(exception const& other);
    exception& operator=(exception const& other);
    ~exception() noexcept override;

    // This exception's own category. history() holds it first, then the categories of the
    // causes it was built from; the innermost cause's (root_cause()) comes last.
    std::string const& category() const noexcept;
    CategoryList const& history() const noexcept { return category_; }
    std::string root_cause() const { return category_.empty() ? std::string{} : category_.back(); }

    // The message as streamed, without category decoration.
    std::string explain_self() const;
    // Context lines gathered by callers (outermost last).
    std::vector<std::string> const& context() const noexcept { return context_; }
    void add_context(std::string line);

    // "---- <category> BEGIN", the message, the context lines, "---- <category> END".
    char const* what() const noexcept override;

    // Streaming keeps the format state between insertions, so std::hex, std::setprecision
    // and the like apply to what follows them, as on any stream.
    template<class T>
    exception& operator<<(T const& value)
    {
      std::ostringstream os;
      os.flags(flags_);
      os.precision(precision_);
      os << value;
      flags_ = os.flags();
      precision_ = os.precision();
      message_ += os.str();
      what_.clear();
      return *this;
    }
    exception& operator<<(std::ostream& (*manip)(std::ostream&));
    exception& operator<<(std::ios_base& (*manip)(std::ios_base&));

  private:
    CategoryList category_;
    std::string message_;
    std::vector<std::string> context_;
    mutable std::string what_;
    std::ios_base::fmtflags flags_ = std::ios_base::dec | std::ios_base::skipws;
    std::streamsize precision_ = 6;
  };

} // namespace cet

#endif
