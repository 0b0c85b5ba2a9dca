// What the persistence dictionary of the event records reads: the records and the framework's
// wrapper that stores them in an event (classes_def.xml selects from these).
#include "ArtModules/OnlineEvent.hh"
#include "canvas/Persistency/Common/Wrapper.h"
