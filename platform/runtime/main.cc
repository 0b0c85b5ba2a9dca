// The `art` executable: art -c job.fcl [-s file ...] [-n N] [--nskip K] [-o out.root]

#include "Descriptions.h"
#include "EventProcessor.h"
#include "InterpreterSetup.h"
#include "MemoryPolicy.h"
#include "trevan_release_version.h"

#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

  // Goes to standard output for --help and to standard error after a usage error. The text is not
  // derived from parse(), so a new or changed option has to be entered in both.
  constexpr char const* usage = R"(Usage: art -c <config.fcl> [options]

Runs the job that the FHiCL configuration describes.

Options:
  -c, --config <file>      the job configuration (searched on FHICL_FILE_PATH too)
  -s, --source <file>      an input file; repeat for several (sets source.fileNames)
  -n, --nevts <N>          process at most N events (sets source.maxEvents; -1 = all)
      --nskip <K>          skip the first K events of the input (sets source.skipEvents)
  -e, --estart <E>         number the first event E (sets source.firstEvent)
  -o, --output <file>      write the selected events to this ROOT file
  -T, --TFileName <file>   the TFileService's file (sets services.TFileService.fileName)
      --process-name <p>   override process_name
      --timing             time per module and event: mean, minimum, maximum (TimeTracker)
      --memcheck           resident memory per module and the events' peak (MemoryTracker)
      --trace              print every transition and module call as it happens (Tracer)
  -j, --nthreads <N>       threads for events: this art processes them on one (N = 1)
      --config-out <f>     write the complete configuration to <f>, then run the job
      --debug-config <f>   write the complete configuration to <f> and exit
      --annotate           with --config-out or --debug-config: each value followed by where
                           it was set (file:line, or the option that set it)
      --print-description <type> [<type> ...]
                           list the parameters of modules, sources or services, with their
                           defaults and what each does, and exit
      --print-available [modules|sources|services]
                           list the plug-ins on the plug-in path and exit
      --version            print the software version and exit
  -h, --help               show this help

Plug-in libraries are looked up on ART_PLUGIN_PATH, then next to the executable.
Exit status: 0 on success, 1 on a configuration or processing error, 2 on bad usage,
128 + N when a first signal N (SIGINT, SIGTERM, SIGHUP) ended the job early but normally,
75 when rows the conditions database did not take were kept in the spool (zorvdb replay).
)";

  // Each line break becomes "; ", except at the start or after a space, so blank lines add no
  // second separator: "a\n\nb\n" grows to "a; b; " and is trimmed to "a; b".
  std::string one_line(std::string const& text)
  {
    std::string out;
    for (char c : text) {
      if (c == '\n') {
        if (!out.empty() && out.back() != ' ') out += "; ";
      } else
        out += c;
    }
    // Trims the separator left by a final line break, and with it any blanks or semicolons that
    // ended the text itself.
    while (!out.empty() && (out.back() == ' ' || out.back() == ';'))
      out.pop_back();
    return out;
  }

  // "Category: message (context, context)" on one line.
  std::string describe(cet::exception const& e)
  {
    // Only the explanation is flattened; the category and the context entries are added as they
    // are.
    std::string msg = e.category() + ": " + one_line(e.explain_self());
    if (!e.context().empty()) {
      msg += " (";
      for (std::size_t i = 0; i < e.context().size(); ++i)
        msg += (i ? ", " : "") + e.context()[i];
      msg += ")";
    }
    return msg;
  }

  // What parse() read from the command line. The optional members keep "not given" apart from
  // every value, so that apply() changes only the keys the user asked for and the configuration's
  // own settings stand otherwise.
  struct Options
  {
    bool help = false;
    bool version = false;
    bool timing = false, memcheck = false, trace = false;
    bool annotate = false;
    std::string config;
    std::vector<std::string> sources;
    std::optional<long> nevts, nskip, estart;
    // For debug_config and config_out the name "-" stands for standard output; main() decides that
    // when it writes.
    std::optional<std::string> output, tfile, process_name, debug_config, config_out;
    std::vector<std::string> describe;
    // Set only by --print-available; main() goes by whether it is set, since the option may come
    // without a kind.
    std::optional<std::string> available;
  };

  // std::stol stops at the first character that does not belong to the number, so the count of
  // characters used must equal the length: "12x" uses 2 of 3 and is refused, "-1" uses both and
  // passes.
  long to_long(std::string const& flag, std::string const& value)
  {
    // Text that is no number and a number too large for a long both make std::stol throw;
    // swallowing either here gives them the one message below, which names the option.
    try {
      std::size_t used = 0;
      long v = std::stol(value, &used);
      if (used == value.size()) return v;
    } catch (...) {
    }
    throw std::invalid_argument{ flag + " expects an integer, not \"" + value + "\"" };
  }

  // Reads the arguments from left to right and reports bad usage as std::invalid_argument, which
  // main() turns into status 2. Help, version and the two print options return at once: what
  // follows them is not looked at, and no configuration is required. A bare argument counts as an
  // input file, like one given with -s.
  Options parse(int argc, char** argv)
  {
    Options o;
    for (int i = 1; i < argc; ++i) {
      std::string const a = argv[i];
      // Takes the next argument and moves i past it, so that the loop does not read it again as an
      // option. A leading dash is no obstacle, which is what lets "-n -1" and "--config-out -"
      // work.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument{ a + " needs a value" };
        return argv[++i];
      };
      if (a == "-h" || a == "--help") {
        o.help = true;
        return o;
      }
      if (a == "--version") {
        o.version = true;
        return o;
      }
      if (a == "--print-description") {
        // The list of types ends at the first argument that starts with a dash, or at the end of
        // the line.
        while (i + 1 < argc && argv[i + 1][0] != '-')
          o.describe.push_back(argv[++i]);
        if (o.describe.empty())
          throw std::invalid_argument{ a + " needs the type of a module, source or service" };
        return o;
      }
      if (a == "--print-available") {
        o.available = "";
        if (i + 1 < argc && argv[i + 1][0] != '-') {
          std::string kind = argv[++i];
          // Dropping the plural's last letter gives the singular names that PluginLoader uses, so
          // "modules" and "module" mean the same. Other words stay as typed and are refused by the
          // next test.
          if (kind == "modules" || kind == "sources" || kind == "services") kind.pop_back();
          if (kind != "module" && kind != "source" && kind != "service")
            throw std::invalid_argument{ a + " lists modules, sources or services, not \"" + kind +
                                         "\"" };
          o.available = kind;
        }
        return o;
      }
      if (a == "-c" || a == "--config")
        o.config = value();
      else if (a == "-s" || a == "--source")
        o.sources.push_back(value());
      else if (a == "-n" || a == "--nevts")
        o.nevts = to_long(a, value());
      else if (a == "--nskip")
        o.nskip = to_long(a, value());
      else if (a == "-e" || a == "--estart")
        o.estart = to_long(a, value());
      else if (a == "-T" || a == "--TFileName")
        o.tfile = value();
      else if (a == "--timing")
        o.timing = true;
      else if (a == "--memcheck")
        o.memcheck = true;
      else if (a == "--trace")
        o.trace = true;
      else if (a == "--annotate")
        o.annotate = true;
      else if (a == "--config-out")
        o.config_out = value();
      else if (a == "-j" || a == "--nthreads") {
        // The number is checked but not stored: 1 is what the job does anyway, so nothing has to
        // reach the configuration.
        long const n = to_long(a, value());
        if (n != 1)
          throw std::invalid_argument{ a + " " + std::to_string(n) +
                                       ": this art processes events on one thread; only " + a +
                                       " 1 is accepted" };
      } else if (a == "-o" || a == "--output")
        o.output = value();
      else if (a == "--process-name")
        o.process_name = value();
      else if (a == "--debug-config")
        o.debug_config = value();
      else if (!a.empty() && a[0] != '-')
        o.sources.push_back(a);
      else
        throw std::invalid_argument{ "unknown option " + a };
    }
    // Checked after the loop because options may come in any order; the same holds for --annotate
    // and the options it goes with.
    if (o.config.empty()) throw std::invalid_argument{ "no configuration given (-c <config.fcl>)" };
    if (o.annotate && !o.debug_config && !o.config_out)
      throw std::invalid_argument{ "--annotate goes with --debug-config or --config-out" };
    return o;
  }

  // The command line's changes of the configuration, each noted in `origins` as made by its
  // option (for --annotate).
  class Overrides
  {
  public:
    Overrides(fhicl::ParameterSet& config, fhicl::Origins& origins)
      : config_{ config }
      , origins_{ origins }
    {
    }
    // Stores the value, forgets the origins of whatever lay inside the old one, then notes the
    // option as the origin of the key itself.
    template<class T>
    void set(std::string const& key, T const& value, std::string const& by)
    {
      config_.put_or_replace(key, value);
      // What the file said inside the value is gone with it.
      std::erase_if(origins_, [&](auto const& entry) {
        auto const& path = entry.first;
        // The length is compared first, so that path[key.size()] exists. The character there must
        // open a nested name or an element: for the key source.fileNames, "source.fileNames[0]" is
        // dropped while "source.fileNamesOld" stays.
        return path.size() > key.size() && path.compare(0, key.size(), key) == 0 &&
               (path[key.size()] == '.' || path[key.size()] == '[');
      });
      origins_[key] = by;
    }

  private:
    // References to the caller's objects: changes show there at once, and both must outlive this
    // object.
    fhicl::ParameterSet& config_;
    fhicl::Origins& origins_;
  };

  // Has to run before the configuration is written out or handed to the processor, so that both
  // see the options' values. A conflict throws "Configuration", which ends the job with status 1.
  void apply(Options const& o, fhicl::ParameterSet& config, fhicl::Origins& origins)
  {
    Overrides overrides{ config, origins };
    auto set = [&](std::string const& key, auto const& value, std::string const& by) {
      overrides.set(key, value, by);
    };
    if (!o.sources.empty()) {
      // -s names input files; only RootInput reads them. Another source would run as
      // configured and the files would be ignored without a word.
      if (!config.has_key("source.module_type"))
        set("source.module_type", std::string{ "RootInput" }, "art -s");
      else if (auto const type = config.get<std::string>("source.module_type"); type != "RootInput")
        throw cet::exception("Configuration")
          << "-s names input files, but the configured source is " << type
          << ", which reads no files; use source.module_type: RootInput or leave out -s";
      set("source.fileNames", o.sources, "art -s");
    }
    // Passed on unchanged, negative numbers included, because -1 asks for all events.
    if (o.nevts) set("source.maxEvents", *o.nevts, "art -n");
    if (o.nskip) set("source.skipEvents", *o.nskip, "art --nskip");
    // 0 and negative numbers are refused before the key is touched, so the first accepted value is
    // 1.
    if (o.estart) {
      if (*o.estart < 1)
        throw cet::exception("Configuration") << "-e expects an event number from 1 on";
      set("source.firstEvent", *o.estart, "art -e");
    }
    if (o.tfile) set("services.TFileService.fileName", *o.tfile, "art -T");
    // A tracker that the configuration already has keeps its entry and its origin; otherwise an
    // empty parameter set is enough to switch it on.
    for (auto [wanted, service, option] : { std::tuple{ o.timing, "TimeTracker", "art --timing" },
                                            { o.memcheck, "MemoryTracker", "art --memcheck" },
                                            { o.trace, "Tracer", "art --trace" } })
      if (wanted && !config.has_key(std::string{ "services." } + service))
        set(std::string{ "services." } + service, fhicl::ParameterSet{}, option);
    if (o.process_name) set("process_name", *o.process_name, "art --process-name");
    if (o.output) {
      // The empty default makes a job without an outputs table look like one whose table is empty;
      // both get the added output module.
      auto outputs = config.get<fhicl::ParameterSet>("outputs", {});
      auto const names = outputs.get_names();
      // With several output modules only the first that get_names() returns is redirected; the
      // others keep their own file names.
      if (!names.empty())
        set("outputs." + names.front() + ".fileName", *o.output, "art -o");
      else {
        // Said, so that nobody wonders where the file came from or what it holds.
        std::cerr << "art: -o " << *o.output
                  << ": the configuration has no output module; every event is written by a "
                     "RootOutput (outputs.out1) on an end path of its own (out1_path)\n";
        set("outputs.out1.module_type", std::string{ "RootOutput" }, "art -o");
        set("outputs.out1.fileName", *o.output, "art -o");
        // On a path of its own, so that it runs whatever end paths the job has.
        set("physics.out1_path", std::vector<std::string>{ "out1" }, "art -o");
        // The new path is appended to a list the job already has, so [e1] becomes [e1, out1_path].
        // Without a list none is made, since it would name out1_path alone and leave out the job's
        // other end paths.
        if (config.has_key("physics.end_paths")) {
          auto ends = config.get<std::vector<std::string>>("physics.end_paths");
          ends.push_back("out1_path");
          set("physics.end_paths", ends, "art -o");
        }
      }
    }
  }
}

// Goes through three stages: the command line (status 2 when it is wrong), the requests that only
// print, and the job itself. Errors of the last two are reported on one line and give status 1;
// otherwise the job's status is what the processor returns.
int main(int argc, char** argv)
{
  Options options;
  // std::invalid_argument is a std::logic_error, so everything parse() throws on purpose arrives
  // here.
  try {
    options = parse(argc, argv);
  } catch (std::logic_error const& e) {
    std::cerr << "art: " << e.what() << "\n\n" << usage;
    return 2;
  }
  if (options.help) {
    std::cout << usage;
    return 0;
  }
  if (options.version) {
    std::cout << "art (trevan) " << TREVAN_RELEASE_VERSION << "\n";
    return 0;
  }

  // Answered from the plug-in path alone, before any configuration is read. parse() returns after
  // either option, so one run serves only one of the two.
  if (!options.describe.empty() || options.available) {
    try {
      art::runtime::PluginLoader const loader;
      if (options.available) art::runtime::print_available(std::cout, *options.available, loader);
      for (auto const& type : options.describe)
        art::runtime::print_description(std::cout, type, loader);
      if (!options.describe.empty()) art::runtime::print_description_end(std::cout);
      return 0;
    } catch (cet::exception const& e) {
      std::cerr << "art: " << describe(e) << "\n";
      return 1;
    }
  }

  // Reached only by runs that read a configuration; help, version and the print options have
  // returned by now.
  art::runtime::keep_freed_memory();
  art::runtime::tell_interpreter_cxx_include_folders();
  try {
    std::string const path = fhicl::search_path_with(TREVAN_FCL_DIR);
    fhicl::Origins origins;
    // The origins of the file's values are collected only for --annotate. apply() notes its
    // options in any case, but without --annotate nothing prints them.
    auto config =
      fhicl::make_ParameterSet(options.config, path, options.annotate ? &origins : nullptr);
    apply(options, config, origins);
    // --debug-config comes first and ends the run, so when both options are given only its file is
    // written.
    for (auto const* dump : { &options.debug_config, &options.config_out }) {
      if (!*dump) continue;
      // The file belongs to one pass of the loop and is closed at its end, before the processor
      // starts.
      std::ostream* out = &std::cout;
      std::ofstream file;
      if (**dump != "-") {
        file.open(**dump);
        if (!file)
          throw cet::exception("Configuration") << "cannot write the configuration to " << **dump;
        out = &file;
      }
      *out << (options.annotate ? config.to_indented_string(origins) : config.to_indented_string());
      // Flushed before the test, because a full disk may show only when the buffer is written out.
      out->flush();
      if (!*out)
        throw cet::exception("Configuration") << "cannot write the configuration to " << **dump;
      if (dump == &options.debug_config) return 0;
    }
    // Built after the configuration has been written, so that the dump is there to look at even
    // when the setup of the job throws.
    art::runtime::EventProcessor processor{ config, std::cerr, TREVAN_RELEASE_VERSION };
    // The exit status comes from the processor here; the handlers below fall through to 1.
    return processor.run();
  } catch (cet::exception const& e) {
    // Caught ahead of std::exception, its base class, which would lose the category and the
    // context.
    std::cerr << "art: " << describe(e) << "\n";
  } catch (std::exception const& e) {
    std::cerr << "art: " << one_line(e.what()) << "\n";
  }
  return 1;
}
