// What the dictionary of the framework's own stored classes reads (classes_def.xml beside it).
#include "canvas/Persistency/Common/EDProduct.h"
#include "canvas/Persistency/Common/TriggerResults.h"
#include "canvas/Persistency/Common/Wrapper.h"
