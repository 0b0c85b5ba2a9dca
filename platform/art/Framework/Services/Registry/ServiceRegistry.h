#ifndef art_Framework_Services_Registry_ServiceRegistry_h
#define art_Framework_Services_Registry_ServiceRegistry_h

// Holds the job's services. A service library registers a factory for its class when it is
// loaded (DEFINE_ART_SERVICE); the runtime then creates every registered service once, with its
// parameter set from the configuration's "services" table (an empty one when not configured),
// before the first run begins, so that each service sees every run transition.

#include "art/Framework/Services/Registry/ActivityRegistry.h"
#include "canvas/Utilities/TypeID.h"
#include "cetlib_except/exception.h"

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace fhicl {
  class ParameterSet;
}

namespace art {

  class ServiceRegistry
  {
  public:
    using factory_t =
      std::function<std::shared_ptr<void>(fhicl::ParameterSet const&, ActivityRegistry&)>;

    static ServiceRegistry& instance();

    void addFactory(std::type_info const& type, std::string const& name, factory_t factory);
    bool hasFactory(std::string const& name) const;
    // Creates the named service unless it exists; throws "ServiceNotFound" without a factory.
    void create(std::string const& name, fhicl::ParameterSet const& ps);
    // Names of the services that have a factory but no instance yet.
    std::vector<std::string> pending() const;

    template<class T>
    T& get()
    {
      return *static_cast<T*>(find(typeid(T)));
    }

    ActivityRegistry& activityRegistry() { return registry_; }
    // The job's process name, set by the runtime before it creates the services (services that
    // describe the job, such as the web view, show it).
    std::string const& processName() const { return process_name_; }
    void setProcessName(std::string name) { process_name_ = std::move(name); }
    // A service whose work could not be completed although the job ran to its end (rows that
    // the database did not take, kept aside for later) asks the job to end with this non-zero
    // status; the largest request wins. The runtime reads it after the end of the job.
    void requestExitStatus(int status)
    {
      if (status > requested_exit_status_) requested_exit_status_ = status;
    }
    int requestedExitStatus() const { return requested_exit_status_; }
    // Destroys the services, last created first, and forgets the signals' watchers.
    void reset();

  private:
    struct Entry
    {
      std::type_info const* type;
      std::string name;
      factory_t factory;
      std::shared_ptr<void> instance;
    };
    void* find(std::type_info const& type);
    void instantiate(std::size_t index, fhicl::ParameterSet const& ps);

    std::vector<Entry> entries_;
    std::vector<std::size_t> creation_order_;
    ActivityRegistry registry_;
    std::string process_name_;
    int requested_exit_status_ = 0;
  };

}

#endif
