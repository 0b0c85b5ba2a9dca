#ifndef canvas_Persistency_Common_EDProduct_h
#define canvas_Persistency_Common_EDProduct_h

#include <string>
#include <typeinfo>

namespace art {

  // Base of every product held by an event: lets the framework store products of any type
  // and ask them what they hold.
  class EDProduct
  {
  public:
    virtual ~EDProduct() = default;
    bool isPresent() const { return isPresent_(); }
    // The type of the wrapped product.
    std::type_info const& productType() const { return productType_(); }
    // What a file dumper shows as the product's size: the element count of a collection,
    // "-" otherwise.
    std::string productSize() const { return productSize_(); }

  private:
    virtual bool isPresent_() const = 0;
    virtual std::type_info const& productType_() const = 0;
    virtual std::string productSize_() const = 0;
  };

}

#endif
