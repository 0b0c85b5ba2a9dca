#include "MessageConfig.h"

#include "ParameterCheck.h"

#include "cetlib_except/exception.h"

#include <stdexcept>

namespace art::runtime {

  namespace {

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
        if (!(s >= 0))
          throw cet::exception("Configuration")
            << where << ".timespan (seconds) must not be negative";
        l.timespan_s = s;
      }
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
      bool const named = ps.get_if_present("filename", d.filename);
      d.append = ps.get<bool>("append", false);
      if (d.kind == mf::Destination::Kind::file && d.filename.empty())
        throw cet::exception("Configuration")
          << where << " is a file destination without a filename";
      if (d.kind != mf::Destination::Kind::file && named)
        throw cet::exception("Configuration")
          << where << ".filename is for destinations of type file, not " << type;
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
    if (!message.has_key("destinations"))
      c.destinations.push_back(mf::defaultDestination());
    else {
      if (!message.is_key_to_table("destinations"))
        throw cet::exception("Configuration") << "services.message.destinations must be a table";
      auto const destinations = message.get<fhicl::ParameterSet>("destinations");
      for (auto const& name : destinations.get_names()) {
        std::string const where = "services.message.destinations." + name;
        if (!destinations.is_key_to_table(name))
          throw cet::exception("Configuration") << where << " must be a table";
        c.destinations.push_back(
          read_destination(destinations.get<fhicl::ParameterSet>(name), name, where));
      }
    }
    check_parameters(message, "services.message");
    return c;
  }

  long progress_interval(mf::Configuration const& configuration)
  {
    long every = 0;
    for (auto const& d : configuration.destinations) {
      auto const it = d.categories.find("ArtReport");
      if (it == d.categories.end() || !it->second.reportEvery) continue;
      long const n = *it->second.reportEvery;
      if (n > 0 && (every == 0 || n < every)) every = n;
    }
    return every;
  }

}
