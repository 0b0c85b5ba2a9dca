// stream-keygen <name> [<name> ...]: writes <name>.key (the key pair, readable by its owner
// only) and <name>.pub (the public key) for the live event stream's CURVE security
// (StreamSecurity.h). Never prints a key and never overwrites a file.

#include "platform/stream/StreamSecurity.h"

#include "cetlib_except/exception.h"

#include <cstring>
#include <iostream>

int main(int argc, char** argv)
{
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::cerr << "usage: stream-keygen <name> [<name> ...]\n"
                 "  writes <name>.key (key pair, mode 600) and <name>.pub (public key) for "
                 "StreamOutput and StreamInput\n";
    return argc < 2 ? 2 : 0;
  }
  if (!trevan::stream::has_curve()) {
    std::cerr << "stream-keygen: this ZeroMQ library offers no CURVE security\n";
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    try {
      trevan::stream::write_key_pair(argv[i]);
      std::cout << "stream-keygen: wrote " << argv[i] << ".key and " << argv[i] << ".pub\n";
    } catch (cet::exception const& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
  }
  return 0;
}
