// What the dictionary of the summed waveform reads (summed_classes_def.xml selects from these).
#include "ArtModules/SummedWaveform.hh"
#include "canvas/Persistency/Common/Wrapper.h"
