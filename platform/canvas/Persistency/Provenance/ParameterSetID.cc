/*
 * Hashes bytes with OpenSSL and writes the digest as hex; a configuration's id is that hash over
 * its cleaned text.
 */
#include "canvas/Persistency/Provenance/ParameterSetID.h"

#include "canvas/Persistency/Provenance/Credentials.h"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"

#include <openssl/evp.h>

namespace art {

  std::string sha1Hex(std::string_view bytes)
  {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr) != 1)
      throw cet::exception("LogicError") << "SHA-1 is not available from the crypto library";
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
      // High four bits first: 0x3f gives "3f".
      out += hex[digest[i] >> 4];
      out += hex[digest[i] & 0xf];
    }
    return out;
  }

  std::string parameterSetID(fhicl::ParameterSet const& ps)
  {
    // Cleaning comes before hashing, so a removed password has no influence on the id.
    return sha1Hex(withoutCredentials(ps.to_string()));
  }

}
