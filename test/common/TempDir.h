#ifndef trevan_test_common_TempDir_h
#define trevan_test_common_TempDir_h

// Temporary folders for tests: new empty folders named <stem>-XXXXXX under the system's
// temporary folder (or another base folder).

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace trevan::test {

  // A new empty folder, left in place; throws std::runtime_error when it cannot be made.
  inline std::filesystem::path make_temp_dir(
    std::string const& stem,
    std::filesystem::path const& base = std::filesystem::temp_directory_path())
  {
    std::string templ = (base / (stem + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data()))
      throw std::runtime_error{ "cannot create the temporary folder " + templ + ": " +
                                std::strerror(errno) };
    return templ;
  }

  // A new empty folder, removed with all it holds when the object goes.
  class TempDir
  {
  public:
    explicit TempDir(std::string const& stem)
      : path_{ make_temp_dir(stem) }
    {
    }
    ~TempDir()
    {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;

    std::filesystem::path const& path() const { return path_; }
    std::filesystem::path operator/(std::filesystem::path const& name) const
    {
      return path_ / name;
    }

  private:
    std::filesystem::path path_;
  };

} // namespace trevan::test

#endif
