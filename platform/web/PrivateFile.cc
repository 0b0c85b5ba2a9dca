/*
 * Opens the path once and makes every check and read through that one descriptor, so the file
 * judged is the file returned. Type, owner, mode and size are tested in that order, and a failure
 * throws before any content is read. The read loop then tests the size again as bytes arrive.
 */
#include "PrivateFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trevan::web {

  namespace {

    // Gives "name (uid 1000)", or plain "uid 1000" when the lookup fails or finds no entry, so the
    // owner message can still be built.
    std::string user_name(uid_t uid)
    {
      std::string name = "uid " + std::to_string(uid);
      long const size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
      // sysconf gives -1 when it has no limit to report, hence the fallback size; pw_name points
      // into this buffer, which must outlive its use.
      std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
      passwd entry{};
      passwd* found = nullptr;
      if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
        name = std::string{ found->pw_name } + " (" + name + ")";
      return name;
    }

    // Closes the descriptor on every way out.
    struct Descriptor
    {
      int fd;
      ~Descriptor()
      {
        if (fd >= 0) ::close(fd);
      }
    };

  } // namespace

  std::string read_private_file(std::filesystem::path const& file, std::string const& what,
                                std::size_t max_bytes)
  {
    auto const named = what + " " + file.string();
    // Non-blocking, so that a FIFO in its place cannot hold the job at its start.
    Descriptor d{ ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) };
    if (d.fd < 0) throw std::runtime_error{ "cannot read " + named + ": " + std::strerror(errno) };
    // The checks are made on the file opened, not on whatever the name leads to later.
    struct stat st
    {};
    if (::fstat(d.fd, &st) != 0)
      throw std::runtime_error{ "cannot read " + named + ": " + std::strerror(errno) };
    if (!S_ISREG(st.st_mode)) throw std::runtime_error{ named + " is not a regular file" };
    if (st.st_uid != ::geteuid())
      throw std::runtime_error{ named + " belongs to " + user_name(st.st_uid) +
                                ", not to the job's user " + user_name(::geteuid()) };
    // 0640 & 077 leaves 040 and is refused; 0600 and 0400 leave 0 and pass.
    if ((st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      throw std::runtime_error{ named + " has mode " + mode +
                                ": it must be readable by its owner only (chmod 600 " +
                                file.string() + ")" };
    }
    if (static_cast<std::size_t>(st.st_size) > max_bytes)
      throw std::runtime_error{ named + " is larger than " + std::to_string(max_bytes) + " bytes" };
    std::string content;
    content.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[4096];
    for (;;) {
      auto const n = ::read(d.fd, buffer, sizeof buffer);
      // A signal arriving before any data was read is no failure, so the read is repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::runtime_error{ "cannot read " + named + ": " + std::strerror(errno) };
      if (n == 0) break;
      content.append(buffer, static_cast<std::size_t>(n));
      // The file can grow after fstat; this stops it at most one buffer past max_bytes, while
      // exactly max_bytes is accepted.
      if (content.size() > max_bytes)
        throw std::runtime_error{ named + " is larger than " + std::to_string(max_bytes) +
                                  " bytes" };
    }
    return content;
  }

}
