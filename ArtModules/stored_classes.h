// What the dictionary of the records' stored forms reads (stored_classes_def.xml selects from
// these).
#include "ArtModules/StoredOnlineEvent.hh"
#include "canvas/Persistency/Common/Wrapper.h"
