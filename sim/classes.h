// What the dictionary of the simulator's truth record reads (classes_def.xml beside it).
#include "canvas/Persistency/Common/Wrapper.h"
#include "sim/SimTruth.h"
