#ifndef trevan_platform_stream_StreamSecurity_h
#define trevan_platform_stream_StreamSecurity_h

// Who may publish and subscribe on the live event stream.
//
// An address on this machine (tcp://127.x.x.x, tcp://localhost, tcp://[::1], ipc://, inproc://)
// needs nothing more. Any other address needs ZeroMQ's CURVE security: the publisher holds a
// key pair and accepts only the subscribers whose public keys are listed; a subscriber holds a
// key pair of its own and knows the publisher's public key, so that it talks to no other
// publisher. Both ends encrypt.
//
// Key files (written by `stream-keygen <name>`), text:
//   <name>.pub    public-key = <40 characters, Z85>
//   <name>.key    public-key = ... and secret-key = <40 characters, Z85>; readable by its
//                 owner only (a secret key file that others may read is refused)
// A list of subscriber keys is a text file of public-key lines (the subscribers' .pub files put
// one after the other); a line starting with '#' is a comment. Keys are never printed, not even
// public ones.

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace trevan::stream {

  // Whether a ZeroMQ address reaches this machine only.
  bool is_local_address(std::string const& address);

  struct KeyPair
  {
    std::string public_key; // Z85, 40 characters
    std::string secret_key;
  };

  // The files' keys; throw cet::exception "Configuration" naming the file and what is wrong
  // with it (never its contents).
  KeyPair read_secret_key_file(std::filesystem::path const& file);
  std::string read_public_key_file(std::filesystem::path const& file);
  std::set<std::string> read_public_key_list(std::filesystem::path const& file);

  // Writes <stem>.key (mode 0600) and <stem>.pub with a new key pair; throws cet::exception
  // "FileWriteError" when either exists already or cannot be written.
  void write_key_pair(std::filesystem::path const& stem);

  // Whether this ZeroMQ library offers CURVE.
  bool has_curve();

  // The publisher's check of the subscribers' keys (ZeroMQ's authentication handler, on its
  // own thread, for every CURVE socket of `context`). Refusals are counted.
  class KeyCheck
  {
  public:
    KeyCheck(void* context, std::set<std::string> allowed_public_keys);
    ~KeyCheck();
    KeyCheck(KeyCheck const&) = delete;
    KeyCheck& operator=(KeyCheck const&) = delete;

    long refused() const { return refused_.load(); }
    long accepted() const { return accepted_.load(); }

  private:
    void serve(void* socket);

    std::set<std::string> allowed_; // 32-byte binary keys
    std::atomic<bool> stop_{ false };
    std::atomic<long> refused_{ 0 };
    std::atomic<long> accepted_{ 0 };
    std::thread thread_;
  };

}

#endif
