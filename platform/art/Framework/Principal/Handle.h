/*
 * Offers two ways to point at a product without owning it. Handle may be empty and tests its
 * pointer on each access; ValidHandle relies on its creator having tested it. Neither keeps the
 * product alive, so a handle must not be used once the principal holding the product is gone.
 */
#ifndef art_Framework_Principal_Handle_h
#define art_Framework_Principal_Handle_h

#include "cetlib_except/exception.h"

#include <string>

namespace art {

  // Read-only access to a product held by an event or run. An invalid handle throws
  // "ProductNotFound" when dereferenced.
  template<class T>
  class Handle
  {
  public:
    using element_type = T;
    Handle() = default;
    // The text in what is used only in the message of the exception that check() throws.
    explicit Handle(T const* product, std::string what = {})
      : product_{ product }
      , what_{ std::move(what) }
    {
    }

    bool isValid() const { return product_ != nullptr; }
    bool failedToGet() const { return product_ == nullptr; }
    explicit operator bool() const { return isValid(); }
    T const* product() const { return check(); }
    T const* operator->() const { return check(); }
    T const& operator*() const { return *check(); }
    void clear()
    {
      product_ = nullptr;
      what_.clear();
    }

  private:
    // The accessors product(), -> and * all pass through here, so none of them returns a null
    // pointer.
    T const* check() const
    {
      if (!product_)
        throw cet::exception("ProductNotFound")
          << "dereferenced an invalid handle" << (what_.empty() ? "" : ": ") << what_;
      return product_;
    }

    T const* product_ = nullptr;
    std::string what_;
  };

  // The pointer given must not be null, since nothing here tests it; getValidHandle() throws
  // before it would build one from null.
  template<class T>
  class ValidHandle
  {
  public:
    explicit ValidHandle(T const* product)
      : product_{ product }
    {
    }
    bool isValid() const { return true; }
    T const* product() const { return product_; }
    T const* operator->() const { return product_; }
    T const& operator*() const { return *product_; }
    operator T const&() const { return *product_; }

  private:
    T const* product_;
  };

}

#endif
