#ifndef canvas_Persistency_Common_Wrapper_h
#define canvas_Persistency_Common_Wrapper_h

#include "canvas/Persistency/Common/EDProduct.h"

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace art {

  namespace detail {
    // Whether T is a collection with size(). Written in C++17: ROOT's interpreter reads this
    // header (from the dictionaries' payload) in the standard ROOT was built with.
    template<class T, class = void>
    struct has_size : std::false_type
    {
    };
    template<class T>
    struct has_size<T, std::void_t<decltype(std::declval<T const&>().size())>> : std::true_type
    {
    };
  }

  template<class T>
  class Wrapper : public EDProduct
  {
  public:
    Wrapper() = default;
    explicit Wrapper(std::unique_ptr<T> ptr)
      : present{ ptr != nullptr }
    {
      if (ptr) obj = std::move(*ptr);
    }

    T const* product() const { return present ? &obj : nullptr; }
    T const* operator->() const { return product(); }
    // For the owner of a wrapper that it may empty, as a reader turning a stored form into
    // the product does.
    T* mutableProduct() { return present ? &obj : nullptr; }

    // Version of the stored layout, as persisted files record it.
    static constexpr short Class_Version() { return 10; }

  private:
    bool isPresent_() const override { return present; }
    std::type_info const& productType_() const override { return typeid(T); }
    std::string productSize_() const override
    {
      if constexpr (detail::has_size<T>::value)
        return std::to_string(obj.size());
      else
        return "-";
    }

    bool present = false;
    T obj{};
  };

}

#endif
