#ifndef canvas_Persistency_Common_StoredForm_h
#define canvas_Persistency_Common_StoredForm_h

// Stored forms: a product type may be written to event files as another type, laid out for
// the tools that read the files without our code (uproot, TTree::Draw, RDataFrame), and
// turned back into the product when a job reads it. Modules see only the product type.
//
// A data-class library declares the pair once, at namespace scope:
//   art::StoredAs<Waveforms, stored::Waveforms> const waveforms_stored{ &store, &restore };
// where store makes the stored form of a product and restore the product from its stored form
// (throwing cet::exception "FileReadError" for a stored form that is not consistent). restore
// takes the stored form as an rvalue: the reader owns it, and its vectors may become the
// product's without a copy.
//
// ROOT-free: the output module and the input source look the pair up by the wrappers' types.

#include "canvas/Persistency/Common/EDProduct.h"
#include "canvas/Persistency/Common/Wrapper.h"

#include <memory>
#include <typeinfo>
#include <utility>

namespace art {

  struct StoredForm
  {
    std::type_info const* product;         // typeid(T)
    std::type_info const* product_wrapper; // typeid(Wrapper<T>)
    std::type_info const* stored_wrapper;  // typeid(Wrapper<S>)
    // Both take a present wrapper and return a present wrapper of the other type; restore may
    // leave the stored form it is given empty.
    std::unique_ptr<EDProduct> (*store)(EDProduct const& product, void const* context);
    std::unique_ptr<EDProduct> (*restore)(EDProduct& stored, void const* context);
    void const* context;
  };

  void registerStoredForm(StoredForm const& form);
  // The form registered for a product wrapper type, or for a stored wrapper type; nullptr when
  // there is none.
  StoredForm const* storedFormOfProduct(std::type_info const& product_wrapper);
  StoredForm const* storedFormOfStored(std::type_info const& stored_wrapper);

  template<class T, class S>
  class StoredAs
  {
  public:
    using Store = S (*)(T const&);
    using Restore = T (*)(S&&);

    StoredAs(Store store, Restore restore)
      : functions_{ store, restore }
    {
      registerStoredForm({ &typeid(T), &typeid(Wrapper<T>), &typeid(Wrapper<S>), &to_stored,
                           &from_stored, &functions_ });
    }
    StoredAs(StoredAs const&) = delete;
    StoredAs& operator=(StoredAs const&) = delete;

  private:
    struct Functions
    {
      Store store;
      Restore restore;
    };

    static std::unique_ptr<EDProduct> to_stored(EDProduct const& from, void const* context)
    {
      auto const& f = *static_cast<Functions const*>(context);
      auto const& wrapper = dynamic_cast<Wrapper<T> const&>(from);
      return std::make_unique<Wrapper<S>>(std::make_unique<S>(f.store(*wrapper.product())));
    }
    static std::unique_ptr<EDProduct> from_stored(EDProduct& from, void const* context)
    {
      auto const& f = *static_cast<Functions const*>(context);
      auto& wrapper = dynamic_cast<Wrapper<S>&>(from);
      return std::make_unique<Wrapper<T>>(
        std::make_unique<T>(f.restore(std::move(*wrapper.mutableProduct()))));
    }

    Functions functions_;
  };

}

#endif
