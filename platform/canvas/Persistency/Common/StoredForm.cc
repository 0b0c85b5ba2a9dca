/*
 * Keeps one process-wide table of stored forms that can be searched by the product's wrapper type
 * or by the stored one. Registration enters a form in both maps under one lock; the lookups take
 * the same lock and hand out pointers into the maps.
 */
#include "canvas/Persistency/Common/StoredForm.h"

#include "cetlib_except/exception.h"

#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace art {

  namespace {

    struct Registry
    {
      std::mutex mutex;
      std::unordered_map<std::type_index, StoredForm> by_product;
      std::unordered_map<std::type_index, StoredForm> by_stored;
    };

    Registry& registry()
    {
      // Built on the first call, so forms registered by static constructors find it ready whatever
      // the order of initialization.
      static Registry r;
      return r;
    }

  }

  void registerStoredForm(StoredForm const& form)
  {
    auto& r = registry();
    std::lock_guard lock{ r.mutex };
    // Libraries may be loaded more than once under different names; the same pair again is
    // harmless, another stored form for the same product is not.
    if (auto it = r.by_product.find(*form.product_wrapper);
        it != r.by_product.end() && *it->second.stored_wrapper != *form.stored_wrapper)
      throw cet::exception("LogicError")
        << "two stored forms registered for " << form.product_wrapper->name();
    r.by_product[*form.product_wrapper] = form;
    r.by_stored[*form.stored_wrapper] = form;
  }

  StoredForm const* storedFormOfProduct(std::type_info const& product_wrapper)
  {
    auto& r = registry();
    std::lock_guard lock{ r.mutex };
    auto it = r.by_product.find(product_wrapper);
    // The pointer outlives the lock: entries are never erased, and rehashing an unordered_map does
    // not move them.
    return it == r.by_product.end() ? nullptr : &it->second;
  }

  StoredForm const* storedFormOfStored(std::type_info const& stored_wrapper)
  {
    auto& r = registry();
    std::lock_guard lock{ r.mutex };
    auto it = r.by_stored.find(stored_wrapper);
    return it == r.by_stored.end() ? nullptr : &it->second;
  }

}
