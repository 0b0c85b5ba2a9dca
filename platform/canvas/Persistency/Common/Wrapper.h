#ifndef canvas_Persistency_Common_Wrapper_h
#define canvas_Persistency_Common_Wrapper_h

#include "canvas/Persistency/Common/EDProduct.h"

#include <memory>
#include <string>
#include <utility>

namespace art {

  namespace detail {
    template <class T>
    concept HasSize = requires(T const& t) { t.size(); };
  }

  template <class T>
  class Wrapper : public EDProduct {
  public:
    Wrapper() = default;
    explicit Wrapper(std::unique_ptr<T> ptr) : present{ptr != nullptr}
    {
      if (ptr) obj = std::move(*ptr);
    }

    T const* product() const { return present ? &obj : nullptr; }
    T const* operator->() const { return product(); }

    // Version of the stored layout, as persisted files record it.
    static constexpr short Class_Version() { return 10; }

  private:
    bool isPresent_() const override { return present; }
    std::type_info const& productType_() const override { return typeid(T); }
    std::string productSize_() const override
    {
      if constexpr (detail::HasSize<T>)
        return std::to_string(obj.size());
      else
        return "-";
    }

    bool present = false;
    T obj{};
  };

}

#endif
