/*
 * Turns the services.message table into the message logger's configuration and derives the
 * progress interval from it. Reading goes down the nesting: the message table, then its
 * destinations, then the categories of a destination. At the lower two levels a table first
 * records its reads, is then read, and last has its unread names refused, so a misspelling is
 * reported with its full path. Once the destinations are gathered they are compared with one
 * another, to keep two from sharing a file.
 */
#include "MessageConfig.h"

#include "ParameterCheck.h"

#include "cetlib_except/exception.h"

#include <filesystem>
#include <map>
#include <stdexcept>

namespace art::runtime {

  namespace {

    // A parameter left out keeps the value CategoryLimits starts with. For reportEvery,
    // progress_interval tells left out from given.
    mf::CategoryLimits read_limits(fhicl::ParameterSet ps, std::string const& where)
    {
      ps.record_reads();
      mf::CategoryLimits l;
      long n = 0;
      if (ps.get_if_present("limit", n)) {
        if (n < -1)
          throw cet::exception("Configuration")
            << where << ".limit must be -1 (no limit), 0 (none) or more, not " << n;
        l.limit = n;
      }
      if (ps.get_if_present("reportEvery", n)) {
        if (n < 0)
          throw cet::exception("Configuration") << where << ".reportEvery must not be negative";
        l.reportEvery = n;
      }
      double s = 0;
      if (ps.get_if_present("timespan", s)) {
        // Written as a negation so that NaN, for which every comparison is false, is refused too.
        if (!(s >= 0))
          throw cet::exception("Configuration")
            << where << ".timespan (seconds) must not be negative";
        l.timespan_s = s;
      }
      // Must follow the last read: a name counts as unknown when nothing has looked it up by now.
      check_parameters(ps, where);
      return l;
    }

    mf::Destination read_destination(fhicl::ParameterSet ps, std::string const& name,
                                     std::string const& where)
    {
      ps.record_reads();
      mf::Destination d;
      d.name = name;
      auto const type = ps.get<std::string>("type", "cerr");
      if (type == "cout")
        d.kind = mf::Destination::Kind::cout;
      else if (type == "cerr")
        d.kind = mf::Destination::Kind::cerr;
      else if (type == "file")
        d.kind = mf::Destination::Kind::file;
      else
        throw cet::exception("Configuration")
          << where << ".type \"" << type << "\" is none of cout, cerr, file";
      // Presence is kept apart from the value: a filename on a cout or cerr destination is refused
      // even when it is an empty string, while a file destination needs one that is not empty.
      bool const named = ps.get_if_present("filename", d.filename);
      d.append = ps.get<bool>("append", false);
      if (d.kind == mf::Destination::Kind::file && d.filename.empty())
        throw cet::exception("Configuration")
          << where << " is a file destination without a filename";
      if (d.kind != mf::Destination::Kind::file && named)
        throw cet::exception("Configuration")
          << where << ".filename is for destinations of type file, not " << type;
      // severity_from_name reports a bad name as std::invalid_argument; it is rethrown as a
      // configuration error that says which destination holds it.
      try {
        d.threshold = mf::severity_from_name(ps.get<std::string>("threshold", "INFO"));
      } catch (std::invalid_argument const& e) {
        throw cet::exception("Configuration") << where << ".threshold: " << e.what();
      }
      d.outputStatistics = ps.get<bool>("outputStatistics", false);
      if (ps.has_key("categories")) {
        if (!ps.is_key_to_table("categories"))
          throw cet::exception("Configuration") << where << ".categories must be a table";
        auto const categories = ps.get<fhicl::ParameterSet>("categories");
        for (auto const& c : categories.get_names()) {
          std::string const at = where + ".categories." + c;
          if (!categories.is_key_to_table(c))
            throw cet::exception("Configuration") << at << " must be a table";
          // The category's own table is checked inside read_limits, under a path such as
          // services.message.destinations.console.categories.ArtReport; the check at the end of
          // this function covers the destination's own names.
          auto const limits = read_limits(categories.get<fhicl::ParameterSet>(c), at);
          if (c == "default")
            d.defaults = limits;
          else
            d.categories[c] = limits;
        }
      }
      check_parameters(ps, where);
      return d;
    }

  } // namespace

  mf::Configuration message_configuration(fhicl::ParameterSet const& services)
  {
    mf::Configuration c;
    if (services.has_key("message") && !services.is_key_to_table("message"))
      throw cet::exception("Configuration") << "services.message must be a table";
    auto message = services.get<fhicl::ParameterSet>("message", {});
    message.record_reads();
    c.oncePerEvent = message.get<bool>("oncePerEvent", true);
    // Only an absent destinations key brings in the default destination; an empty table adds none.
    if (!message.has_key("destinations"))
      c.destinations.push_back(mf::defaultDestination());
    else {
      if (!message.is_key_to_table("destinations"))
        throw cet::exception("Configuration") << "services.message.destinations must be a table";
      auto const destinations = message.get<fhicl::ParameterSet>("destinations");
      auto const each = [&](fhicl::ParameterSet const& table, std::string const& at,
                            bool statistics) {
        for (auto const& name : table.get_names()) {
          std::string const where = at + "." + name;
          // Tested before statistics is skipped, so the first pass also establishes that
          // destinations.statistics is a table, which the second pass relies on when it fetches
          // it.
          if (!table.is_key_to_table(name))
            throw cet::exception("Configuration") << where << " must be a table";
          // destinations.statistics holds the destinations of the summary alone.
          if (!statistics && name == "statistics") continue;
          c.destinations.push_back(
            read_destination(table.get<fhicl::ParameterSet>(name), name, where));
          c.destinations.back().statisticsOnly = statistics;
        }
      };
      each(destinations, "services.message.destinations", false);
      if (destinations.has_key("statistics"))
        each(destinations.get<fhicl::ParameterSet>("statistics"),
             "services.message.destinations.statistics", true);
    }
    check_parameters(message, "services.message");
    // Two destinations writing one file would overwrite each other's lines.
    std::map<std::filesystem::path, std::string> files;
    for (auto const& d : c.destinations) {
      if (d.kind != mf::Destination::Kind::file) continue;
      std::error_code ec;
      // Brings different spellings of one file to the same key: "job.log" and "./job.log" collide
      // here. weakly_canonical accepts a file that does not exist yet, as a log usually does not
      // before the job. If it fails, the name as written is the key.
      auto const path =
        std::filesystem::weakly_canonical(std::filesystem::absolute(d.filename), ec);
      auto const [it, added] =
        files.try_emplace(ec ? std::filesystem::path{ d.filename } : path, d.name);
      if (!added)
        throw cet::exception("Configuration")
          << "message destinations " << it->second << " and " << d.name << " both write \""
          << d.filename << "\"; give each its own file";
    }
    return c;
  }

  long progress_interval(mf::Configuration const& configuration)
  {
    long every = 0;
    for (auto const& d : configuration.destinations) {
      // Only an entry under the name ArtReport counts; a reportEvery in a destination's default
      // category has no influence on the interval.
      auto const it = d.categories.find("ArtReport");
      if (it == d.categories.end() || !it->second.reportEvery) continue;
      long const n = *it->second.reportEvery;
      // Zero in `every` means none found yet, and a reportEvery of 0 is passed over: 100, 0 and 20
      // in three destinations give 20.
      if (n > 0 && (every == 0 || n < every)) every = n;
    }
    return every;
  }

}
