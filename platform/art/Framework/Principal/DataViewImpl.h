#ifndef art_Framework_Principal_DataViewImpl_h
#define art_Framework_Principal_DataViewImpl_h

// The part of Event and Run that reads and puts products. Puts are held back until the module
// returns normally, so a module that throws leaves nothing behind. The products a module got
// are noted, so that the job's provenance names them as the parents of what it puts.

#include "art/Framework/Core/ModuleBase.h"
#include "art/Framework/Principal/Handle.h"
#include "art/Framework/Principal/Principal.h"
#include "canvas/Utilities/InputTag.h"
#include "cetlib_except/exception.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace art {

  class DataViewImpl
  {
  public:
    // With a null declared list no declaration can match, so put() throws for any product, while
    // reads still work.
    DataViewImpl(Principal& principal, ModuleDescription const& md,
                 std::vector<ProductDeclaration> const* declared)
      : principal_{ principal }
      , md_{ md }
      , declared_{ declared }
    {
    }
    DataViewImpl(DataViewImpl const&) = delete;
    DataViewImpl& operator=(DataViewImpl const&) = delete;

    template<class T>
    bool getByLabel(std::string const& label, std::string const& instance, Handle<T>& result) const
    {
      return getByLabel(InputTag{ label, instance }, result);
    }

    template<class T>
    bool getByLabel(InputTag const& tag, Handle<T>& result) const
    {
      T const* p = found<T>(tag);
      result = Handle<T>{ p, p ? std::string{} : describe<T>(tag) };
      return p != nullptr;
    }

    template<class T>
    ValidHandle<T> getValidHandle(InputTag const& tag) const
    {
      T const* p = found<T>(tag);
      if (!p) throw cet::exception("ProductNotFound") << "no product " << describe<T>(tag);
      return ValidHandle<T>{ p };
    }

    // The product is moved from only after the checks have passed, so a put() they reject leaves
    // the caller's pointer still owning it.
    template<class T>
    void put(std::unique_ptr<T>&& product, std::string const& instance = {})
    {
      if (!product)
        throw cet::exception("NullPointerError")
          << "module \"" << md_.label << "\" put a null " << className(typeid(T));
      // The declaration holds the class name, worked out once in produces<T>().
      ProductDeclaration const* declared = nullptr;
      // Type and instance must both match exactly: a T declared with instance "a" does not allow a
      // put of T with an empty instance.
      if (declared_)
        for (auto const& d : *declared_)
          if (*d.type == typeid(T) && d.instance == instance) {
            declared = &d;
            break;
          }
      if (!declared)
        throw cet::exception("ProductRegistrationFailure")
          << "module \"" << md_.label << "\" put a " << className(typeid(T)) << " with instance \""
          << instance << "\" that it did not declare with produces<T>()";
      // Declarations carry the type of T but pending entries carry that of Wrapper<T>, hence the
      // different typeid here. Only this view's queue is searched; a clash with a product already
      // in the principal shows up in commit().
      for (auto const& p : pending_)
        if (*p.type == typeid(Wrapper<T>) && p.instance == instance)
          throw cet::exception("ProductPutFailure")
            << "module \"" << md_.label << "\" put a second " << className(typeid(T))
            << " with instance \"" << instance << "\"";
      // Keeping the address of a typeid result is sound because type_info objects live until the
      // program ends.
      pending_.push_back({ std::make_unique<Wrapper<T>>(std::move(product)), &typeid(Wrapper<T>),
                           declared->class_name, instance });
    }

    // Hands the held-back products to the store; called by the runtime after the module
    // returned normally.
    void commit();

  private:
    template<class T>
    T const* found(InputTag const& tag) const
    {
      auto const* e =
        principal_.findEntry(typeid(Wrapper<T>), tag.label(), tag.instance(), tag.process());
      if (!e) return nullptr;
      if (std::find(read_.begin(), read_.end(), e) == read_.end()) read_.push_back(e);
      return static_cast<Wrapper<T> const*>(e->product.get())->product();
    }

    template<class T>
    static std::string describe(InputTag const& tag)
    {
      return className(typeid(T)) + " with input tag \"" + tag.encode() + "\"";
    }

    struct Pending
    {
      std::unique_ptr<EDProduct> product;
      std::type_info const* type;
      std::string class_name;
      std::string instance;
    };

    Principal& principal_;
    ModuleDescription const& md_;
    std::vector<ProductDeclaration> const* declared_;
    std::vector<Pending> pending_;
    // The entries the module got (the store does not change while the module runs).
    mutable std::vector<ProductEntry const*> read_;
  };

}

#endif
