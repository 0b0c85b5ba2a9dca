/*
 * Connects a service class to the registry in two steps: a static object adds the factory during
 * library loading, and make_worker() later creates the service by name. Both steps shorten the
 * name with the same function, because create() compares names for equality. The extern "C"
 * functions have fixed names, so a library can use the macro for one service only.
 */
#ifndef art_Framework_Services_Registry_ServiceMacros_h
#define art_Framework_Services_Registry_ServiceMacros_h

// DEFINE_ART_SERVICE(klass) registers klass's factory when the library is loaded and exports
// make_worker and moduleType like every plug-in. klass is built from
// (fhicl::ParameterSet const&, art::ActivityRegistry&).

#include "art/Framework/Core/ModuleBase.h"
#include "art/Framework/Services/Registry/ServiceRegistry.h"
#include "fhiclcpp/ParameterSet.h"

#include <memory>

namespace art::detail {
  template<class T>
  struct ServiceRegistration
  {
    explicit ServiceRegistration(char const* name)
    {
      // The registry ignores a type it already holds, so constructing this twice for one T does no
      // harm.
      ServiceRegistry::instance().addFactory(
        typeid(T), name, [](fhicl::ParameterSet const& ps, ActivityRegistry& reg) {
          // The shared_ptr<void> still carries the deleter for T, so the registry can destroy the
          // service without knowing its type.
          return std::static_pointer_cast<void>(std::make_shared<T>(ps, reg));
        });
    }
  };
}

#define ART_SERVICE_NAME_(klass) #klass
// service_short_name() is defined further down, which works because the macro body is compiled
// only where the macro is used.
#define DEFINE_ART_SERVICE(klass)                                                                  \
  namespace {                                                                                      \
    art::detail::ServiceRegistration<klass> const art_service_registration_{                       \
      art::detail::service_short_name(ART_SERVICE_NAME_(klass))                                    \
    };                                                                                             \
  }                                                                                                \
  extern "C" void make_worker(fhicl::ParameterSet const& ps)                                       \
  {                                                                                                \
    art::ServiceRegistry::instance().create(art::detail::service_short_name(#klass), ps);          \
  }                                                                                                \
  extern "C" art::ModuleType moduleType()                                                          \
  {                                                                                                \
    return art::ModuleType::service;                                                               \
  }

namespace art::detail {
  // "zorv::DBInterface" -> "DBInterface": services are configured by their class name.
  inline char const* service_short_name(char const* qualified)
  {
    char const* last = qualified;
    // Each colon moves the start to the character after it. In "zorv::DBInterface" the colons at 4
    // and 5 move it to 5 and then 6, where "DBInterface" begins; a name without colons is returned
    // whole.
    for (char const* p = qualified; *p; ++p)
      if (*p == ':') last = p + 1;
    // The result points into the argument and is not a copy, so the argument must outlive it; the
    // macro passes string literals, which do.
    return last;
  }
}

#endif
