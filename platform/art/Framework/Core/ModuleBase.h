#ifndef art_Framework_Core_ModuleBase_h
#define art_Framework_Core_ModuleBase_h

// What every module shares: its description (label, type, process) and the list of products
// it declared with produces<T>(instance). The runtime drives modules through the do* calls.

#include "canvas/Utilities/TypeID.h"

#include <string>
#include <typeinfo>
#include <vector>

namespace art {

  class EventPrincipal;
  class RunPrincipal;
  class SubRunPrincipal;

  enum class ModuleType
  {
    producer,
    filter,
    analyzer,
    output,
    source,
    service
  };
  char const* to_string(ModuleType);

  struct ModuleDescription
  {
    std::string label;
    std::string type;
    std::string process;
  };

  struct ProductDeclaration
  {
    std::type_info const* type; // typeid(T) of the product
    std::string class_name;
    std::string instance;
  };

  class ModuleBase
  {
  public:
    virtual ~ModuleBase() = default;
    ModuleBase() = default;
    ModuleBase(ModuleBase const&) = delete;
    ModuleBase& operator=(ModuleBase const&) = delete;

    virtual ModuleType moduleType() const = 0;
    ModuleDescription const& moduleDescription() const { return description_; }
    std::string const& moduleLabel() const { return description_.label; }
    void setModuleDescription(ModuleDescription d) { description_ = std::move(d); }
    std::vector<ProductDeclaration> const& producedProducts() const { return produced_; }

    // Runtime entry points. doEvent returns the module's decision (always true for modules
    // that do not filter).
    virtual void doBeginJob() {}
    virtual void doEndJob() {}
    virtual void doBeginRun(RunPrincipal&) {}
    virtual void doEndRun(RunPrincipal&) {}
    virtual void doBeginSubRun(SubRunPrincipal&) {}
    virtual void doEndSubRun(SubRunPrincipal&) {}
    virtual bool doEvent(EventPrincipal&) = 0;

  protected:
    template<class T>
    void produces(std::string const& instance = {})
    {
      produced_.push_back({ &typeid(T), className(typeid(T)), instance });
    }

  private:
    ModuleDescription description_;
    std::vector<ProductDeclaration> produced_;
  };

}

#endif
