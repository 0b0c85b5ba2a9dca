#ifndef trevan_ArtModules_SummedWaveform_hh
#define trevan_ArtModules_SummedWaveform_hh

// The summed waveform of an event without its 40 channel waveforms: what an analysis of the
// clusters needs of the Waveforms record, at a fortieth of its size in a file. The members are
// those of Waveforms of the same names, with the same meaning.
//
// A plain record like the event records; its dictionary is its own (summed_classes_def.xml).

#include <vector>

namespace zorv {
  namespace Online {

    struct SummedWaveform
    {
      std::vector<float> times_ns; // time of each sample in ns relative to the trigger
      std::vector<float> sum;      // sum of the channel waveforms, photoelectrons per sample
      float sample_ns;             // the sampling period
      int pre_samples;             // samples before the trigger
      int post_samples;            // samples from the trigger on
    };

  } // namespace Online
} // namespace zorv

#endif
