#ifndef canvas_Persistency_Common_StoredForm_h
#define canvas_Persistency_Common_StoredForm_h

// Stored forms: a product type may be written to event files as another type, laid out for
// the tools that read the files without our code (uproot, TTree::Draw, RDataFrame), and
// turned back into the product when a job reads it. Modules see only the product type.
//
// A data-class library declares the pair once, at namespace scope:
//   art::StoredAs<Waveforms, stored::Waveforms> const waveforms_stored{ &store, &restore };
// where store makes the stored form of a product and restore the product from its stored form
// (throwing cet::exception "FileReadError" for a stored form that is not consistent).
//
// ROOT-free: the output module and the input source look the pair up by the wrappers' types.

#include "canvas/Persistency/Common/EDProduct.h"
#include "canvas/Persistency/Common/Wrapper.h"

#include <memory>
#include <typeinfo>

namespace art {

  struct StoredForm
  {
    std::type_info const* product;         // typeid(T)
    std::type_info const* product_wrapper; // typeid(Wrapper<T>)
    std::type_info const* stored_wrapper;  // typeid(Wrapper<S>)
    // Both take a present wrapper and return a present wrapper of the other type.
    std::unique_ptr<EDProduct> (*store)(EDProduct const& product, void const* context);
    std::unique_ptr<EDProduct> (*restore)(EDProduct const& stored, void const* context);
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
    using Restore = T (*)(S const&);

    StoredAs(Store store, Restore restore)
      : functions_{ store, restore }
    {
      registerStoredForm({ &typeid(T), &typeid(Wrapper<T>), &typeid(Wrapper<S>), &convert<T, S, 0>,
                           &convert<S, T, 1>, &functions_ });
    }
    StoredAs(StoredAs const&) = delete;
    StoredAs& operator=(StoredAs const&) = delete;

  private:
    struct Functions
    {
      Store store;
      Restore restore;
    };

    template<class From, class To, int Direction>
    static std::unique_ptr<EDProduct> convert(EDProduct const& from, void const* context)
    {
      auto const& f = *static_cast<Functions const*>(context);
      auto const& wrapper = dynamic_cast<Wrapper<From> const&>(from);
      if constexpr (Direction == 0)
        return std::make_unique<Wrapper<To>>(std::make_unique<To>(f.store(*wrapper.product())));
      else
        return std::make_unique<Wrapper<To>>(std::make_unique<To>(f.restore(*wrapper.product())));
    }

    Functions functions_;
  };

}

#endif
