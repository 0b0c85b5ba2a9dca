#ifndef art_Framework_Principal_Principal_h
#define art_Framework_Principal_Principal_h

// The product store behind an event or a run. Products are kept wrapped (art::Wrapper<T>)
// and found by type, module label, instance name and, optionally, process name. A product may
// be delayed: an input source registers a loader that reads it only when somebody asks.

#include "canvas/Persistency/Common/EDProduct.h"
#include "canvas/Persistency/Common/Wrapper.h"
#include "canvas/Utilities/TypeID.h"

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

namespace art {

  struct ProductEntry
  {
    std::string label;
    std::string instance;
    std::string process;
    // The wrapped product's class name ("std::vector<artdaq::Fragment>").
    std::string class_name;
    // typeid(art::Wrapper<T>) once known; a delayed product from a file has none until read.
    mutable std::type_info const* wrapper_type = nullptr;
    mutable std::shared_ptr<EDProduct const> product;
    // Reads a delayed product; returns nullptr when the stored product is not of the
    // requested wrapper type. Called with typeid(void) it returns the product as stored.
    std::function<std::unique_ptr<EDProduct>(std::type_info const& wrapper_type)> loader;
  };

  // Seconds this process has spent in the loaders of delayed products (an input file's
  // branches, read and decompressed on first use). The runtime reports them on a line of their
  // own, so that the module that first asks for a product is not charged for reading it.
  double delayedReadSeconds() noexcept;

  class Principal
  {
  public:
    Principal() = default;
    Principal(Principal const&) = delete;
    Principal& operator=(Principal const&) = delete;
    Principal(Principal&&) = default;
    Principal& operator=(Principal&&) = default;
    virtual ~Principal() = default;

    template<class T>
    void put(std::unique_ptr<T> product, std::string const& label, std::string const& instance,
             std::string const& process)
    {
      putWrapped(std::make_unique<Wrapper<T>>(std::move(product)), typeid(Wrapper<T>),
                 className(typeid(T)), label, instance, process);
    }

    // Throws "ProductPutFailure" when a product of that type, label, instance and process is
    // already present.
    void putWrapped(std::unique_ptr<EDProduct> wrapped, std::type_info const& wrapper_type,
                    std::string const& class_name, std::string const& label,
                    std::string const& instance, std::string const& process);

    void addDelayed(std::string const& label, std::string const& instance,
                    std::string const& process, std::string const& class_name,
                    std::function<std::unique_ptr<EDProduct>(std::type_info const&)> loader);

    // The product of the given wrapper type, label and instance; with an empty process, the
    // one put last. Null when there is none.
    EDProduct const* find(std::type_info const& wrapper_type, std::string const& label,
                          std::string const& instance, std::string const& process = {}) const;
    // The same, as the entry that holds the product (read when delayed); null when none.
    ProductEntry const* findEntry(std::type_info const& wrapper_type, std::string const& label,
                                  std::string const& instance,
                                  std::string const& process = {}) const;

    template<class T>
    T const* findProduct(std::string const& label, std::string const& instance,
                         std::string const& process = {}) const
    {
      auto const* p = find(typeid(Wrapper<T>), label, instance, process);
      return p ? static_cast<Wrapper<T> const*>(p)->product() : nullptr;
    }

    std::vector<ProductEntry> const& entries() const { return entries_; }
    // Reads a delayed entry with its own stored type; used by outputs that copy products.
    EDProduct const* load(ProductEntry const& entry) const;

  private:
    std::vector<ProductEntry> entries_;
  };

}

#endif
