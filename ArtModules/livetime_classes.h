// What the dictionary of the live-time run product reads (livetime_classes_def.xml selects
// from these).
#include "ArtModules/RunLiveTime.hh"
#include "canvas/Persistency/Common/Wrapper.h"
