// What the dictionary of the framework's product base reads (classes_def.xml beside it).
#include "canvas/Persistency/Common/EDProduct.h"
