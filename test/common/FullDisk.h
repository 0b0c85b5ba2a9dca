#ifndef trevan_test_common_FullDisk_h
#define trevan_test_common_FullDisk_h

// A folder on a disk that can be made full, for tests of what a writer does when its writes
// fail. Where the test may mount file systems (as root), the folder is a small tmpfs of its
// own and fill() fills it up to a few bytes; elsewhere fill() limits the size of every file the
// process writes (RLIMIT_FSIZE, with SIGXFSZ ignored), so that a write beyond that size fails
// as on a full disk (EFBIG instead of ENOSPC). Either way the state is undone when the object
// goes.

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

namespace trevan::test {

  class FullDisk
  {
  public:
    // folder: an empty folder to mount the small file system on (bytes: its size).
    explicit FullDisk(std::filesystem::path folder, std::size_t bytes = 1 << 20)
      : folder_{ std::move(folder) }
    {
      std::string const options = "size=" + std::to_string(bytes) + ",mode=0700";
      mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~FullDisk()
    {
      empty();
      if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    FullDisk(FullDisk const&) = delete;
    FullDisk& operator=(FullDisk const&) = delete;

    bool mounted() const { return mounted_; }
    std::filesystem::path const& folder() const { return folder_; }

    // Leaves about `room` bytes that can still be written (whole pages on a tmpfs).
    void fill(std::size_t room)
    {
      if (!mounted_) {
        ::getrlimit(RLIMIT_FSIZE, &saved_limit_);
        rlimit limited = saved_limit_;
        limited.rlim_cur = room;
        ::signal(SIGXFSZ, SIG_IGN);
        limited_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
        return;
      }
      auto const filler = folder_ / "filler";
      int const fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) return;
      static char const block[4096] = {};
      off_t size = 0;
      while (true) {
        ssize_t const n = ::write(fd, block, sizeof block);
        if (n <= 0) break;
        size += n;
      }
      ::ftruncate(fd, size > static_cast<off_t>(room) ? size - static_cast<off_t>(room) : 0);
      ::close(fd);
      filled_ = true;
    }

    // Frees the disk again.
    void empty()
    {
      if (limited_) ::setrlimit(RLIMIT_FSIZE, &saved_limit_);
      limited_ = false;
      std::error_code ec;
      if (filled_) std::filesystem::remove(folder_ / "filler", ec);
      filled_ = false;
    }

  private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    bool filled_ = false;
    bool limited_ = false;
    rlimit saved_limit_{};
  };

}

#endif
