#include "art/Framework/Services/Registry/ServiceRegistry.h"

#include "fhiclcpp/ParameterSet.h"

#include <algorithm>

namespace art {

  ServiceRegistry& ServiceRegistry::instance()
  {
    static ServiceRegistry registry;
    return registry;
  }

  void ServiceRegistry::addFactory(std::type_info const& type, std::string const& name, factory_t factory)
  {
    for (auto const& e : entries_)
      if (*e.type == type) return; // a library loaded twice registers once
    entries_.push_back({&type, name, std::move(factory), nullptr});
  }

  bool ServiceRegistry::hasFactory(std::string const& name) const
  {
    return std::any_of(entries_.begin(), entries_.end(), [&](Entry const& e) { return e.name == name; });
  }

  void ServiceRegistry::create(std::string const& name, fhicl::ParameterSet const& ps)
  {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      auto& e = entries_[i];
      if (e.name != name) continue;
      if (e.instance) return;
      e.instance = e.factory(ps, registry_);
      creation_order_.push_back(i);
      return;
    }
    throw cet::exception("ServiceNotFound") << "no service named \"" << name << "\" is known";
  }

  std::vector<std::string> ServiceRegistry::pending() const
  {
    std::vector<std::string> names;
    for (auto const& e : entries_)
      if (!e.instance) names.push_back(e.name);
    return names;
  }

  void* ServiceRegistry::find(std::type_info const& type)
  {
    for (auto& e : entries_) {
      if (*e.type != type) continue;
      if (!e.instance) {
        // Created on first use (tests, or a library loaded after the job started).
        e.instance = e.factory(fhicl::ParameterSet{}, registry_);
        creation_order_.push_back(static_cast<std::size_t>(&e - entries_.data()));
      }
      return e.instance.get();
    }
    throw cet::exception("ServiceNotFound")
      << "the service " << className(type)
      << " is not available: no loaded library defines it (is it listed under \"services\"?)";
  }

  void ServiceRegistry::reset()
  {
    for (auto it = creation_order_.rbegin(); it != creation_order_.rend(); ++it)
      entries_[*it].instance.reset();
    creation_order_.clear();
    registry_ = ActivityRegistry{};
  }

}
