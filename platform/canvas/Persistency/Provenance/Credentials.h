#ifndef canvas_Persistency_Provenance_Credentials_h
#define canvas_Persistency_Provenance_Credentials_h

// What provenance records say of a connection, without its secrets.

#include <string>
#include <string_view>

namespace art {

  // The text with the credentials of the connection strings in it taken out: the password of a
  // URL's user ("postgresql://reader:pw@host/db" -> "postgresql://reader@host/db") and every
  // "password=..." setting of a libpq connection string or a URL's query. Everything else is
  // kept as it is.
  std::string withoutCredentials(std::string_view text);

}

#endif
