/*
 * Decides which stream addresses need keys, reads and writes the key files, and answers ZeroMQ's
 * questions about connecting peers. The three file readers share key_lines, which checks the form
 * of each line; each reader then decides which names and how many lines it accepts. write_key_pair
 * produces files in the same format. KeyCheck works on its own thread: the constructor decodes the
 * allowed keys, binds the handler's socket and passes it to serve, which answers requests until
 * the destructor sets the stop flag and joins.
 */
#include "StreamSecurity.h"

#include "cetlib_except/exception.h"

#include <zmq.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace trevan::stream {

  namespace {

    // rfind with start position 0 can match only at the very beginning, so the rest of the string
    // is not searched.
    bool starts_with(std::string const& s, char const* prefix)
    {
      return s.rfind(prefix, 0) == 0;
    }

    // The length is checked before decoding: Z85 turns 5 characters into 4 bytes, so 40 characters
    // fill exactly the 32 bytes of the buffer.
    bool is_z85_key(std::string const& key)
    {
      if (key.size() != 40) return false;
      std::array<std::uint8_t, 32> binary{};
      return zmq_z85_decode(binary.data(), key.c_str()) != nullptr;
    }

    // The "name = value" lines of a key file (lines starting with '#' and blank lines ignored); a
    // bare value counts as a public key.
    std::vector<std::pair<std::string, std::string>> key_lines(std::filesystem::path const& file)
    {
      std::ifstream in{ file };
      if (!in)
        throw cet::exception("Configuration")
          << "stream key file \"" << file.string() << "\" cannot be read";
      std::vector<std::pair<std::string, std::string>> lines;
      std::string line;
      // Counts comment and blank lines too, so the number in an error message is the one an editor
      // shows.
      int number = 0;
      auto trim = [](std::string s) {
        // Stripping '\r' lets files with Windows line ends pass; a string of blanks only becomes
        // empty.
        auto const b = s.find_first_not_of(" \t\r");
        auto const e = s.find_last_not_of(" \t\r");
        return b == std::string::npos ? std::string{} : s.substr(b, e - b + 1);
      };
      while (std::getline(in, line)) {
        ++number;
        // Z85 keys may hold '#': only a line that starts with it is a comment.
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        std::string name = "public-key", value = line;
        // Split at the first '=': Z85 uses that character too, so a later one in a named line
        // stays part of the key.
        if (auto eq = line.find('='); eq != std::string::npos) {
          name = trim(line.substr(0, eq));
          value = trim(line.substr(eq + 1));
        }
        if ((name != "public-key" && name != "secret-key") || !is_z85_key(value))
          throw cet::exception("Configuration")
            << "stream key file \"" << file.string() << "\", line " << number
            << ": not a \"public-key = <key>\" or \"secret-key = <key>\" line with a 40-character "
               "Z85 key";
        // Order and repeated names are kept; the callers decide what to do with them.
        lines.emplace_back(name, value);
      }
      return lines;
    }

  }

  bool is_local_address(std::string const& address)
  {
    if (starts_with(address, "ipc://") || starts_with(address, "inproc://")) return true;
    if (!starts_with(address, "tcp://")) return false;
    std::string const rest = address.substr(6);
    // "tcp://source;destination" binds the connecting end to a chosen address: not on its own.
    if (rest.find(';') != std::string::npos) return false;
    std::string host;
    // For "[::1]:5555" the bracket closes at index 4, the host is "::1", and a colon must follow
    // at index 5.
    if (starts_with(rest, "[")) {
      auto const close = rest.find(']');
      if (close == std::string::npos) return false;
      host = rest.substr(1, close - 1);
      if (rest.compare(close + 1, 1, ":") != 0) return false;
    } else {
      auto const colon = rest.rfind(':');
      if (colon == std::string::npos) return false;
      host = rest.substr(0, colon);
    }
    if (host == "localhost" || host == "::1") return true;
    // 127.0.0.0/8, written as four decimal numbers.
    if (!starts_with(host, "127.")) return false;
    int parts = 0;
    std::size_t at = 0;
    // The bound is <= so that a trailing dot is seen: "127.0.0." has size 8, and the round with at
    // = 8 finds an empty part and returns false.
    while (at <= host.size()) {
      auto const dot = std::min(host.find('.', at), host.size());
      std::string const part = host.substr(at, dot - at);
      // At most three digits reach std::stoi, so it can neither throw nor overflow.
      if (part.empty() || part.size() > 3 ||
          part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255)
        return false;
      ++parts;
      at = dot + 1;
    }
    // Short forms such as "127.1" have only two parts and are not taken as local.
    return parts == 4;
  }

  KeyPair read_secret_key_file(std::filesystem::path const& file)
  {
    struct stat st
    {};
    if (::stat(file.c_str(), &st) != 0)
      throw cet::exception("Configuration")
        << "stream secret key file \"" << file.string() << "\" does not exist";
    // Any permission bit of group or others is enough to refuse: 0640 leaves 0040 after the mask,
    // 0600 leaves 0.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
      throw cet::exception("Configuration")
        << "stream secret key file \"" << file.string()
        << "\" may be read by others; it must be its owner's only (chmod 600)";
    KeyPair pair;
    // The two lines may come in either order; if a name is repeated, its last line wins.
    for (auto const& [name, value] : key_lines(file))
      (name == "public-key" ? pair.public_key : pair.secret_key) = value;
    if (pair.public_key.empty() || pair.secret_key.empty())
      throw cet::exception("Configuration")
        << "stream secret key file \"" << file.string()
        << "\" must hold a public-key and a secret-key line (stream-keygen writes such files)";
    // The public key must be the secret key's.
    std::array<char, 41> derived{};
    // Deriving the public key again finds a file whose two lines come from different pairs. The
    // buffer holds 40 characters and the closing null.
    if (zmq_curve_public(derived.data(), pair.secret_key.c_str()) != 0 ||
        pair.public_key != derived.data())
      throw cet::exception("Configuration") << "stream secret key file \"" << file.string()
                                            << "\": its public key is not its secret key's";
    return pair;
  }

  std::string read_public_key_file(std::filesystem::path const& file)
  {
    auto const lines = key_lines(file);
    // A key pair file has two lines and so fails here, as does a list of several keys.
    if (lines.size() != 1 || lines[0].first != "public-key")
      throw cet::exception("Configuration") << "stream public key file \"" << file.string()
                                            << "\" must hold exactly one public-key line";
    return lines[0].second;
  }

  std::set<std::string> read_public_key_list(std::filesystem::path const& file)
  {
    // The set drops a key that is listed twice.
    std::set<std::string> keys;
    for (auto const& [name, value] : key_lines(file)) {
      if (name != "public-key")
        throw cet::exception("Configuration")
          << "stream key list \"" << file.string()
          << "\" holds a secret key; it must list public keys only";
      keys.insert(value);
    }
    if (keys.empty())
      throw cet::exception("Configuration")
        << "stream key list \"" << file.string() << "\" lists no key: no subscriber could connect";
    return keys;
  }

  void write_key_pair(std::filesystem::path const& stem)
  {
    std::array<char, 41> pub{}, sec{};
    if (zmq_curve_keypair(pub.data(), sec.data()) != 0)
      throw cet::exception("FileWriteError")
        << "stream-keygen: this ZeroMQ library cannot make CURVE keys";
    auto write = [](std::filesystem::path const& file, std::string const& text, mode_t mode) {
      // O_EXCL makes the existence check and the creation one step, so an existing key is not
      // overwritten even if two runs race.
      int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
      if (fd < 0)
        throw cet::exception("FileWriteError")
          << "stream-keygen: cannot create \"" << file.string() << "\""
          << (errno == EEXIST ? " (it exists; keys are never overwritten)" : "");
      // The umask may have removed bits from the mode given to open, for example 0644 under umask
      // 077 becomes 0600; fchmod sets the exact mode.
      bool ok = ::fchmod(fd, mode) == 0;
      ok = ok && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      // The call stands before "&& ok" so that fsync and close run even after an earlier failure;
      // otherwise the descriptor would leak.
      ok = ::fsync(fd) == 0 && ok;
      ok = ::close(fd) == 0 && ok;
      // A partial file is removed, since O_EXCL would otherwise make the next attempt fail on it.
      if (!ok) {
        ::unlink(file.c_str());
        throw cet::exception("FileWriteError")
          << "stream-keygen: cannot write \"" << file.string() << "\"";
      }
    };
    std::string const public_line = "public-key = " + std::string{ pub.data() } + "\n";
    auto const key_file = std::filesystem::path{ stem.string() + ".key" };
    auto const pub_file = std::filesystem::path{ stem.string() + ".pub" };
    write(key_file,
          "# stream key pair: keep this file to its owner\n" + public_line +
            "secret-key = " + sec.data() + "\n",
          0600);
    // If the .pub file cannot be created, the .key file just written goes too, so that no half
    // pair stays behind.
    try {
      write(pub_file, public_line, 0644);
    } catch (...) {
      ::unlink(key_file.c_str());
      throw;
    }
  }

  bool has_curve()
  {
    return zmq_has("curve") != 0;
  }

  KeyCheck::KeyCheck(void* context, std::set<std::string> allowed_public_keys)
  {
    // ZeroMQ hands over a client's key as 32 raw bytes, so the set holds that form. The keys must
    // be valid Z85, as read_public_key_list returns them.
    for (auto const& key : allowed_public_keys) {
      std::string binary(32, '\0');
      zmq_z85_decode(reinterpret_cast<std::uint8_t*>(binary.data()), key.c_str());
      allowed_.insert(binary);
    }
    // Bound before any CURVE socket of the context is, as ZeroMQ requires.
    void* socket = zmq_socket(context, ZMQ_REP);
    // With no linger, replies still unsent at closing are dropped and do not hold up the end of
    // the context.
    int linger = 0;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    if (!socket || zmq_bind(socket, "inproc://zeromq.zap.01") != 0) {
      if (socket) zmq_close(socket);
      throw cet::exception("Configuration")
        << "StreamOutput: cannot start the check of subscribers' keys: " << zmq_strerror(errno);
    }
    // Started last, when allowed_ is complete and the socket bound. From here on only serve
    // touches the socket, as ZeroMQ sockets must not be shared between threads, and allowed_ needs
    // no lock because it no longer changes.
    thread_ = std::thread{ [this, socket] { serve(socket); } };
  }

  // zmq_ctx_term waits for open sockets, so this object has to be destroyed before its context is
  // terminated.
  KeyCheck::~KeyCheck()
  {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  void KeyCheck::serve(void* socket)
  {
    // A request: version, request id, domain, address, identity, mechanism, credentials.
    while (!stop_) {
      zmq_pollitem_t item{ socket, 0, ZMQ_POLLIN, 0 };
      // Waits at most 100 ms at a time, so that stop_ is noticed soon even when no client
      // connects.
      if (zmq_poll(&item, 1, 100) <= 0) continue;
      std::vector<std::string> frames;
      int more = 1;
      while (more) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        if (zmq_msg_recv(&msg, socket, 0) < 0) {
          zmq_msg_close(&msg);
          break;
        }
        // The size is passed because the key frame is binary and may contain zero bytes.
        frames.emplace_back(static_cast<char const*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
        more = zmq_msg_more(&msg);
        zmq_msg_close(&msg);
      }
      if (frames.size() < 6) continue;
      // The size test comes before frames[6] is read; a mechanism other than CURVE is refused
      // whatever it carries.
      bool const ok = frames[0] == "1.0" && frames[5] == "CURVE" && frames.size() >= 7 &&
                      allowed_.count(frames[6]) != 0;
      (ok ? accepted_ : refused_) += 1;
      // The request id is sent back unchanged so that ZeroMQ can match the reply to its request.
      // The last two frames, user id and metadata, stay empty but must be sent.
      std::string const reply[] = {
        "1.0", frames[1], ok ? "200" : "400", ok ? "OK" : "key not listed", "", ""
      };
      for (std::size_t i = 0; i < 6; ++i)
        zmq_send(socket, reply[i].data(), reply[i].size(), i + 1 < 6 ? ZMQ_SNDMORE : 0);
    }
    zmq_close(socket);
  }

}
