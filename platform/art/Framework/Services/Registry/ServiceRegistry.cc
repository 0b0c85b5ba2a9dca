#include "art/Framework/Services/Registry/ServiceRegistry.h"

#include "fhiclcpp/ParameterSet.h"

#include <algorithm>

namespace art {

  ServiceRegistry& ServiceRegistry::instance()
  {
    static ServiceRegistry registry;
    return registry;
  }

  void ServiceRegistry::addFactory(std::type_info const& type, std::string const& name,
                                   factory_t factory)
  {
    for (auto const& e : entries_)
      if (*e.type == type) return; // a library loaded twice registers once
    entries_.push_back({ &type, name, std::move(factory), nullptr });
  }

  bool ServiceRegistry::hasFactory(std::string const& name) const
  {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](Entry const& e) { return e.name == name; });
  }

  void ServiceRegistry::create(std::string const& name, fhicl::ParameterSet const& ps)
  {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].name != name) continue;
      instantiate(i, ps);
      return;
    }
    throw cet::exception("ServiceNotFound") << "no service named \"" << name << "\" is known";
  }

  void ServiceRegistry::instantiate(std::size_t i, fhicl::ParameterSet const& ps)
  {
    if (entries_[i].instance) return;
    // A service's constructor may load another service library, which adds an entry: work on
    // a copy of the factory and index the list again afterwards.
    auto const factory = entries_[i].factory;
    auto instance = factory(ps, registry_);
    if (entries_[i].instance) return; // created meanwhile through a handle
    entries_[i].instance = std::move(instance);
    creation_order_.push_back(i);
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
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (*entries_[i].type != type) continue;
      // Created on first use (tests, or a library loaded after the job started).
      instantiate(i, fhicl::ParameterSet{});
      return entries_[i].instance.get();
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
    requested_exit_status_ = 0;
  }

}
