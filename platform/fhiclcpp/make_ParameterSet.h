#ifndef fhiclcpp_make_ParameterSet_h
#define fhiclcpp_make_ParameterSet_h

// make_ParameterSet(filename, search_path) is declared with the class.
#include "fhiclcpp/ParameterSet.h"

#endif
