#ifndef art_Framework_Core_PluginDescription_h
#define art_Framework_Core_PluginDescription_h

// What `art --print-description <type>` lists: a plug-in's parameters, each with its default
// (or what it must be given) and one line saying what it does. Registered beside the factory,
// once per plug-in library:
//
//   DEFINE_ART_MODULE(zorv::MonitorSpectrum)
//   ART_PLUGIN_DESCRIPTION("the total charge of TPC-triggered events, live",
//     art::parameter("board_type", "V1720", "the digitizer board type whose fragments are read"),
//     art::parameter("prescale", 50, "repaint after each event that makes the entries a multiple"),
//     art::required<float>("start_us", "start of the charge window [us after the trigger]"))
//
// Defaults are given as the values the plug-in passes to get(name, default), and printed as
// FHiCL. Whenever a job builds a described plug-in, the runtime compares what it read with
// its description and says so when they differ (a name read that the description lacks, a
// default other than the described one), so the listing cannot quietly go out of date.

#include "fhiclcpp/ParameterSet.h"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace art {

  struct ParameterDescription
  {
    enum class Kind
    {
      defaulted, // read with a default: `value` is the default, as FHiCL
      required,  // must be given: `value` is the type, "<float>"
      optional,  // read only when present, no default: `value` is the type
      table,     // a table (or sequence of tables) described in words
      refused    // looked for only to refuse it with a message of its own; not listed
    };
    std::string name;
    Kind kind;
    std::string value;
    std::string doc;
  };

  struct PluginDescription
  {
    std::string summary;
    std::vector<ParameterDescription> parameters;
  };

  namespace detail {
    template<class T>
    struct is_vector : std::false_type
    {
    };
    template<class T, class A>
    struct is_vector<std::vector<T, A>> : std::true_type
    {
    };

    template<class T>
    std::string type_text()
    {
      if constexpr (std::is_same_v<T, bool>)
        return "bool";
      else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
        return "int";
      else if constexpr (std::is_integral_v<T>)
        return "unsigned";
      else if constexpr (std::is_floating_point_v<T>)
        return "number";
      else if constexpr (std::is_same_v<T, std::string>)
        return "string";
      else if constexpr (std::is_same_v<T, fhicl::ParameterSet>)
        return "table";
      else if constexpr (is_vector<T>::value)
        return std::string{ "sequence of " }.append(type_text<typename T::value_type>());
      else
        return "value";
    }

    // "<type>" (appended piece by piece: g++ 12 at -O3 warns wrongly about operator+ here).
    template<class T>
    std::string type_placeholder()
    {
      std::string text{ "<" };
      text.append(type_text<T>());
      text.push_back('>');
      return text;
    }

    // The FHiCL text of a value, as the printed configuration shows it.
    template<class T>
    std::string fhicl_text(T const& value)
    {
      fhicl::ParameterSet one;
      one.put("v", value);
      return one.to_string().substr(2); // "v:<value>"
    }

    inline void add(std::vector<ParameterDescription>& to, ParameterDescription p)
    {
      to.push_back(std::move(p));
    }
    inline void add(std::vector<ParameterDescription>& to,
                    std::vector<ParameterDescription> const& group)
    {
      to.insert(to.end(), group.begin(), group.end());
    }
  }

  // A parameter read with get(name, default_value).
  template<class T>
  ParameterDescription parameter(std::string name, T const& default_value, std::string doc)
  {
    return { std::move(name), ParameterDescription::Kind::defaulted,
             detail::fhicl_text(default_value), std::move(doc) };
  }
  inline ParameterDescription parameter(std::string name, char const* default_value,
                                        std::string doc)
  {
    return parameter(std::move(name), std::string{ default_value }, std::move(doc));
  }
  // A parameter read with get<T>(name): the job must give it.
  template<class T>
  ParameterDescription required(std::string name, std::string doc)
  {
    return { std::move(name), ParameterDescription::Kind::required, detail::type_placeholder<T>(),
             std::move(doc) };
  }
  // A parameter read only when it is present (get_if_present), without a default.
  template<class T>
  ParameterDescription optional(std::string name, std::string doc)
  {
    return { std::move(name), ParameterDescription::Kind::optional, detail::type_placeholder<T>(),
             std::move(doc) };
  }
  // A table or a sequence of tables, whose members `doc` describes.
  inline ParameterDescription table(std::string name, std::string doc)
  {
    return { std::move(name), ParameterDescription::Kind::table, "{ ... }", std::move(doc) };
  }

  // A name the plug-in looks for only to refuse it (a password, a retired setting): `doc`
  // says why. Known to the runtime's check, never listed.
  inline ParameterDescription refused(std::string name, std::string doc)
  {
    return { std::move(name), ParameterDescription::Kind::refused, "", std::move(doc) };
  }

  // The description from a summary and parameters or groups of them.
  template<class... Items>
  PluginDescription describe(std::string summary, Items const&... items)
  {
    PluginDescription d{ std::move(summary), {} };
    (detail::add(d.parameters, items), ...);
    return d;
  }

  // What the runtime reads for every plug-in of a kind: written into the listing by
  // `--print-description` itself, never by the plug-in.
  //   output modules: SelectEvents, outputCommands (art::OutputModule);
  //   sources: maxEvents, skipEvents.
  std::vector<ParameterDescription> const& output_module_parameters();
  std::vector<ParameterDescription> const& source_parameters();
  // The run, subrun and event numbering of sources that number their events
  // (art::EventIDSequence): firstRun, firstSubRun, firstEvent, numberEventsInRun,
  // numberEventsInSubRun.
  std::vector<ParameterDescription> const& event_id_parameters();

}

// The library's description, looked up by the runtime under the name describe_plugin.
#define ART_PLUGIN_DESCRIPTION(...)                                                                \
  extern "C" art::PluginDescription const* describe_plugin()                                       \
  {                                                                                                \
    static art::PluginDescription const description = art::describe(__VA_ARGS__);                  \
    return &description;                                                                           \
  }

#endif
