// dqm-compare: the data-quality checks of the online job, run offline on any two runs' archives.
//
//   dqm-compare [-c job.fcl] <run archive> <reference archive>
//
// The archives are the DataQuality service's <folder>/run<N>/monitors.root. The checks are
// those of services.DataQuality in job.fcl, or the shipped defaults (dataquality.fcl) without
// -c. It prints the run-end table of the online job, ending with
// "DataQuality: run N: C checks, W warnings, E errors". The checks of database rows (gains,
// live time) need the online job's database and show NOT ENOUGH DATA here. Exit status 0 when
// the comparison ran, 2 for a bad command line, configuration or archive.

#include "Archive.h"
#include "Checks.h"

#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"
#include "fhiclcpp/exception.h"

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

  constexpr char const* usage =
    "usage: dqm-compare [-c job.fcl] <run archive> <reference archive>\n"
    "  compares a run's monitors archive with a reference run's, with "
    "the checks of\n  services.DataQuality in job.fcl (default: the "
    "shipped dataquality.fcl)\n";

  fhicl::ParameterSet data_quality_settings(std::string const& config)
  {
    std::string const path = fhicl::search_path_with(TREVAN_FCL_DIR);
    fhicl::ParameterSet job;
    if (config.empty()) {
      // The shipped defaults, as the online jobs take them.
      ::setenv("FHICL_FILE_PATH", path.c_str(), 1);
      job = fhicl::ParameterSet::make(
        "#include \"dataquality.fcl\"\nservices.DataQuality: @local::trevan_dataquality\n");
    } else
      job = fhicl::make_ParameterSet(config, path);
    fhicl::ParameterSet dq;
    if (!job.get_if_present("services.DataQuality", dq))
      throw cet::exception("DataQuality")
        << (config.empty() ? std::string{ "dataquality.fcl" } : config)
        << " configures no services.DataQuality";
    return dq;
  }

}

int main(int argc, char** argv)
{
  using namespace trevan::dataquality;
  std::string config;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << usage;
      return 0;
    }
    if (a == "-c" || a == "--config") {
      if (i + 1 >= argc) {
        std::cerr << "dqm-compare: -c needs a configuration file\n" << usage;
        return 2;
      }
      config = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "dqm-compare: unknown option " << a << "\n" << usage;
      return 2;
    } else
      files.push_back(a);
  }
  if (files.size() != 2) {
    std::cerr << "dqm-compare: needs a run archive and a reference archive\n" << usage;
    return 2;
  }
  try {
    auto const dq = data_quality_settings(config);
    auto const checks = read_checks(dq.get<fhicl::ParameterSet>("checks", fhicl::ParameterSet{}));
    Archive const run = Archive::read(files[0], "the run archive");
    Archive const reference = Archive::read(files[1], "the reference archive");

    Evaluator evaluator{ checks };
    RunStatus status{ checks };
    status.start(run.run());
    for (std::size_t i = 0; i < checks.size(); ++i) {
      CheckConfig const& c = checks[i];
      Result r;
      if (c.from_database())
        r.detail = "needs the online job's conditions database";
      else if (run.histograms(c.canvas).empty())
        r.detail = "the run archive has no canvas " + c.canvas;
      else if (!run.find(c.canvas, c.histogram))
        throw cet::exception("DataQuality")
          << "checks." << c.name << ".histogram: canvas \"" << c.canvas << "\" of " << run.file()
          << " holds no histogram " << c.histogram;
      else
        r = evaluator.evaluate(i, run, &reference);
      status.update(i, std::move(r), 0);
    }
    std::cout << format_table(status, "run " + std::to_string(reference.run()) + " (" +
                                        reference.file().string() + ")");
    return 0;
  } catch (cet::exception const& e) {
    std::cerr << "dqm-compare: " << e.explain_self() << "\n";
  } catch (std::exception const& e) {
    std::cerr << "dqm-compare: " << e.what() << "\n";
  }
  return 2;
}
