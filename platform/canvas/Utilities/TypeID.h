#ifndef canvas_Utilities_TypeID_h
#define canvas_Utilities_TypeID_h

#include <string>
#include <typeinfo>

namespace art {

  // The C++ name of a type as people write it: namespace-qualified, standard allocators and
  // comparators left out, no space inside template brackets
  // ("std::vector<artdaq::Fragment>").
  std::string className(std::type_info const& type);

  // art's friendly name of a class, used in branch names: "std::vector<X>" becomes the
  // friendly name of X followed by "s", other templates their arguments followed by their name,
  // namespace separators are dropped ("std::vector<artdaq::Fragment>" -> "artdaqFragments",
  // "zorv::Online::Clusters" -> "zorvOnlineClusters", "std::vector<unsigned int>" -> "uints").
  std::string friendlyClassName(std::string const& class_name);

  class TypeID
  {
  public:
    explicit TypeID(std::type_info const& type)
      : type_{ &type }
    {
    }
    std::type_info const& typeInfo() const { return *type_; }
    std::string className() const { return art::className(*type_); }
    std::string friendlyClassName() const { return art::friendlyClassName(className()); }
    bool operator==(TypeID const& other) const { return *type_ == *other.type_; }

  private:
    std::type_info const* type_;
  };

}

#endif
