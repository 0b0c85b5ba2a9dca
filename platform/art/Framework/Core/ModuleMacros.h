/*
 * Connects a module class to the runtime's library loading. The kind is worked out at compile time
 * from the base class, so a module author names only the class and cannot state a kind that
 * disagrees with it.
 */
#ifndef art_Framework_Core_ModuleMacros_h
#define art_Framework_Core_ModuleMacros_h

// DEFINE_ART_MODULE(klass) exports the two entry points the runtime looks up in a module
// library: make_worker builds the module from its parameter set, moduleType says what it is.

#include "art/Framework/Core/EDAnalyzer.h"
#include "art/Framework/Core/EDFilter.h"
#include "art/Framework/Core/EDProducer.h"
#include "art/Framework/Core/OutputModule.h"

#include <type_traits>

namespace art::detail {
  // Tests the bases in order and takes the first that fits; a class derived from EDFilter, for
  // example, fails the first test and yields ModuleType::filter.
  template<class T>
  constexpr ModuleType module_type_of()
  {
    if constexpr (std::is_base_of_v<EDProducer, T>)
      return ModuleType::producer;
    else if constexpr (std::is_base_of_v<EDFilter, T>)
      return ModuleType::filter;
    else if constexpr (std::is_base_of_v<EDAnalyzer, T>)
      return ModuleType::analyzer;
    else {
      // The condition depends on T, so it is checked only when this branch is instantiated, and a
      // class with none of the four bases stops the build.
      static_assert(std::is_base_of_v<OutputModule, T>, "not a module type");
      return ModuleType::output;
    }
  }
}

// Use it once per library, as the C names would otherwise be defined twice. klass must be
// constructible from a ParameterSet alone and have no pure virtual method left; the caller owns
// the returned object.
#define DEFINE_ART_MODULE(klass)                                                                   \
  extern "C" art::ModuleBase* make_worker(fhicl::ParameterSet const& ps)                           \
  {                                                                                                \
    return new klass(ps);                                                                          \
  }                                                                                                \
  extern "C" art::ModuleType moduleType()                                                          \
  {                                                                                                \
    return art::detail::module_type_of<klass>();                                                   \
  }

#endif
