/*
 * Computes a file's SHA-256 as lowercase hex, records it in a one-line sidecar named after the
 * file, and later checks the file against that record. Writing goes from hash to line to temporary
 * file to rename, and failures throw cet::exception. Checking reads the sidecar first and hashes
 * the data file only once that line has parsed, and it reports a problem as text, with an empty
 * string meaning none was found.
 */
#include "Checksum.h"

#include "cetlib_except/exception.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace art::io {

  namespace {

    // Owns one descriptor and closes it on scope exit, including when an exception unwinds; a
    // negative fd owns nothing. Don't copy it, or two destructors would close the same number.
    struct FileDescriptor
    {
      int fd = -1;
      ~FileDescriptor()
      {
        if (fd >= 0) ::close(fd);
      }
    };

    std::string base_name(std::string const& path)
    {
      auto const slash = path.rfind('/');
      return slash == std::string::npos ? path : path.substr(slash + 1);
    }

    bool is_hex_digit(char c)
    {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    // The longest checksum file we read: one line with a long file name.
    constexpr std::size_t checksum_file_limit = 8192;

  }

  std::string file_sha256(std::string const& path)
  {
    // Reads errno when called, so call it before anything else can change errno.
    auto fail = [&](char const* what) {
      return cet::exception("FileReadError") << "cannot " << what << " \"" << path
                                             << "\" for its checksum: " << std::strerror(errno);
    };
    FileDescriptor in{ ::open(path.c_str(), O_RDONLY | O_CLOEXEC) };
    if (in.fd < 0) throw fail("open");
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{ EVP_MD_CTX_new(),
                                                                     &EVP_MD_CTX_free };
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
      throw cet::exception("FileReadError") << "cannot start a SHA-256 digest";
    // Reading in 1 MiB pieces keeps memory use constant however large the file is.
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
      ssize_t const n = ::read(in.fd, buffer.data(), buffer.size());
      if (n < 0) {
        // A signal interrupted the read before any data arrived, so retrying skips nothing.
        if (errno == EINTR) continue;
        throw fail("read");
      }
      if (n == 0) break;
      EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      // High four bits first: byte 0x3c becomes "3c", and the 32 digest bytes give 64 digits.
      text += hex[digest[i] >> 4];
      text += hex[digest[i] & 15];
    }
    return text;
  }

  std::string checksum_file_name(std::string const& path)
  {
    return path + ".sha256";
  }

  std::string checksum_line(std::string const& sha256, std::string const& name)
  {
    return sha256 + "  " + name + "\n";
  }

  // The hash is taken before the temporary file exists, so an unreadable input leaves nothing
  // behind. The temporary sits beside its target, which lets rename replace an old sidecar in one
  // step, and the process id keeps concurrent processes off each other's temporary.
  void write_checksum_file(std::string const& path, std::string const& checksum_path,
                           std::string const& name)
  {
    std::string const line = checksum_line(file_sha256(path), name);
    std::string const partial = checksum_path + "." + std::to_string(::getpid()) + ".tmp";
    auto fail = [&](char const* what) {
      // Saved first because unlink may overwrite errno.
      int const why = errno;
      ::unlink(partial.c_str());
      return cet::exception("FileWriteError") << "cannot " << what << " the checksum file \""
                                              << checksum_path << "\": " << std::strerror(why);
    };
    {
      // The enclosing block closes this descriptor before the rename. O_TRUNC empties a leftover
      // of the same name, and O_NOFOLLOW makes open fail if that name is a symbolic link.
      FileDescriptor out{ ::open(partial.c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644) };
      if (out.fd < 0) throw fail("create");
      std::size_t done = 0;
      // One write may take only part of the line: if 50 of 80 bytes go out, the next call starts
      // at offset 50 with 30 left.
      while (done < line.size()) {
        ssize_t const n = ::write(out.fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw fail("write");
        done += static_cast<std::size_t>(n);
      }
    }
    if (::rename(partial.c_str(), checksum_path.c_str()) != 0) throw fail("rename into place");
  }

  std::string checksum_problem(std::string const& path)
  {
    std::string const sidecar = checksum_file_name(path);
    struct stat st
    {};
    // A file without a sidecar has nothing to be compared with and yields no problem.
    if (::stat(sidecar.c_str(), &st) != 0) return {};
    std::string const named = "\"" + base_name(sidecar) + "\"";
    // Tested before open, since opening a FIFO for reading could block.
    if (!S_ISREG(st.st_mode)) return "its checksum file " + named + " is not a file";
    if (static_cast<std::size_t>(st.st_size) > checksum_file_limit)
      return "its checksum file " + named + " is not a checksum line (" +
             std::to_string(st.st_size) + " bytes)";
    std::string text;
    {
      FileDescriptor in{ ::open(sidecar.c_str(), O_RDONLY | O_CLOEXEC) };
      if (in.fd < 0)
        return "its checksum file " + named + " cannot be read: " + std::strerror(errno);
      text.resize(checksum_file_limit + 1);
      ssize_t const n = ::read(in.fd, text.data(), text.size());
      if (n < 0) return "its checksum file " + named + " cannot be read: " + std::strerror(errno);
      // Cut to the bytes received; an empty sidecar becomes an empty string and fails the length
      // test below.
      text.resize(static_cast<std::size_t>(n));
    }
    // "<64 hex digits> <space or '*'><name>\n", one line.
    bool well_formed = text.size() > 66 && text.back() == '\n' && text[64] == ' ' &&
                       (text[65] == ' ' || text[65] == '*') && text.find('\n') == text.size() - 1;
    // The length test guarantees that indexes 0 to 63 exist, and the loop stops at the first
    // character that isn't a hex digit.
    for (std::size_t i = 0; well_formed && i < 64; ++i)
      well_formed = is_hex_digit(text[i]);
    if (!well_formed)
      return "its checksum file " + named +
             " is damaged (not one line of a SHA-256 and a file name, as sha256sum writes)";
    std::string expected = text.substr(0, 64);
    // file_sha256 produces lowercase, so an uppercase record must be folded before the comparison:
    // 'B' - 'A' + 'a' is 'b'.
    for (auto& c : expected)
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    std::string actual;
    // An unreadable data file is turned into a returned message here, like the other problems.
    try {
      actual = file_sha256(path);
    } catch (cet::exception const& e) {
      return e.explain_self();
    }
    if (actual == expected) return {};
    return "its SHA-256, " + actual + ", is not the one its checksum file " + named + " records, " +
           expected + ": its bytes changed after it was written";
  }

}
