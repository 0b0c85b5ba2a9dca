/*
 * Gives pointer-like access to a service that the registry owns, so a handle must not be used
 * after the registry's reset().
 */
#ifndef art_Framework_Services_Registry_ServiceHandle_h
#define art_Framework_Services_Registry_ServiceHandle_h

#include "art/Framework/Services/Registry/ServiceRegistry.h"

namespace art {

  template<class T>
  class ServiceHandle
  {
  public:
    /* The lookup creates the service if it does not exist yet, and throws "ServiceNotFound" when T
       has no factory. */
    ServiceHandle()
      : instance_{ &ServiceRegistry::instance().get<T>() }
    {
    }
    T* operator->() const { return instance_; }
    T& operator*() const { return *instance_; }
    T* get() const { return instance_; }

  private:
    T* instance_;
  };

}

#endif
