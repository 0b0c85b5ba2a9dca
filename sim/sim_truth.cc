// sim-truth: the channel settings the DAQ simulator of a job draws, without running the job.
//   sim-truth job.fcl
// prints one line per logical channel: "<channel> <spe_mean> <spe_sigma> <laser_mean_pe>",
// the true single-photoelectron charge mean and width (ADC counts x samples) and the mean
// number of laser photoelectrons per pulse. The settings depend on the source's parameters
// alone (seed and ranges), so they are those of every run of the job. For comparisons of
// calibrations with the truth (scripts/validate-ser).

#include "fhiclcpp/ParameterSet.h"
#include "fhiclcpp/make_ParameterSet.h"
#include "sim/EventGenerator.h"
#include "sim/GeneratorConfigFhicl.h"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: sim-truth <job.fcl>\n");
    return 2;
  }
  try {
    auto const job = fhicl::make_ParameterSet(argv[1]);
    auto const source = job.get<fhicl::ParameterSet>("source");
    if (source.get<std::string>("module_type", "") != "DAQSimulator")
      throw std::runtime_error{ "the job's source is not the DAQSimulator" };
    zorv::sim::EventGenerator const generator{ zorv::sim::config_from_pset(source) };
    for (int ch = 0; ch < zorv::sim::n_channels; ++ch)
      std::printf("%d %.6g %.6g %.6g\n", ch, generator.spe_mean()[ch], generator.spe_sigma()[ch],
                  generator.laser_mean_pe()[ch]);
  } catch (std::exception const& e) {
    std::fprintf(stderr, "sim-truth: %s\n", e.what());
    return 1;
  }
  return 0;
}
