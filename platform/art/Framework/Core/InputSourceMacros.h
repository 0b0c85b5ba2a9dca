/*
 * Supplies the macro that gives an input source library its two C entry points, one to build the
 * source and one to report its kind.
 */
#ifndef art_Framework_Core_InputSourceMacros_h
#define art_Framework_Core_InputSourceMacros_h

#include "art/Framework/Core/InputSource.h"
#include "art/Framework/Core/ModuleBase.h"
#include "fhiclcpp/ParameterSet.h"

/* Use it once per library: the extern "C" names carry no class name, so a second use would define
   them twice. klass needs a constructor taking (ps, desc), and the caller owns the object returned
   by make_worker. */
#define DEFINE_ART_INPUT_SOURCE(klass)                                                             \
  extern "C" art::InputSource* make_worker(fhicl::ParameterSet const& ps,                          \
                                           art::InputSourceDescription const& desc)                \
  {                                                                                                \
    return new klass(ps, desc);                                                                    \
  }                                                                                                \
  extern "C" art::ModuleType moduleType()                                                          \
  {                                                                                                \
    return art::ModuleType::source;                                                                \
  }

#endif
