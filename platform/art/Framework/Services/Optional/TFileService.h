#ifndef art_Framework_Services_Optional_TFileService_h
#define art_Framework_Services_Optional_TFileService_h

// Where older analyzers include the TFileService from.
#include "art_root_io/TFileService.h"

#endif
