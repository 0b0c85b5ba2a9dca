// What the dictionary of the raw fragments reads (classes_def.xml beside it).
#include "artdaq-core/Data/Fragment.hh"
#include "artdaq-core/Data/StoredFragments.h"
#include "canvas/Persistency/Common/Wrapper.h"

#include <vector>
