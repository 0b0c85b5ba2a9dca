#ifndef trevan_platform_stream_StreamProducts_h
#define trevan_platform_stream_StreamProducts_h

// Products to and from the stream's product records (StreamFormat.h): each product as its
// stored form (canvas/Persistency/Common/StoredForm.h) when it has one, as itself otherwise,
// wrapped as art::Wrapper<S> and streamed by ROOT through the dictionaries the event files
// use (platform/io/RootIO.h). A record's type is the wrapper's class as ROOT names it.

#include "StreamFormat.h"
#include "art/Framework/Principal/Principal.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

class TBufferFile;
class TClass;

namespace art {
  struct StoredForm;
}

namespace trevan::stream {

  class ProductEncoder
  {
  public:
    ProductEncoder();
    ~ProductEncoder();
    ProductEncoder(ProductEncoder const&) = delete;
    ProductEncoder& operator=(ProductEncoder const&) = delete;

    // Adds the principal's present products that `keep` accepts. Throws cet::exception
    // "DictionaryNotFound" for a product type without a dictionary.
    void add(MessageBuilder& message, art::Principal const& principal,
             std::function<bool(art::ProductEntry const&)> const& keep);

  private:
    struct Type
    {
      TClass* cls = nullptr;
      art::StoredForm const* form = nullptr;
    };
    Type const& typeOf(art::EDProduct const& product, art::ProductEntry const& entry);

    std::map<std::type_index, Type> types_;
    std::unique_ptr<TBufferFile> buffer_;
  };

  // A product read from a record, ready for the event.
  struct DecodedProduct
  {
    std::unique_ptr<art::EDProduct> product; // present wrapper of the product type
    std::type_info const* wrapper_type = nullptr;
    std::string class_name; // the product type, as the framework spells it
    std::string label, instance, process;
  };

  class ProductDecoder
  {
  public:
    ProductDecoder();
    // Every product of the message, or throws DecodeError saying which one could not be read
    // and why: a type that is not a known product wrapper, data that ROOT cannot read whole or
    // that does not end where its record does, a stored form that is not consistent.
    std::vector<DecodedProduct> decode(Message const& message);

    struct DecodeError : std::runtime_error
    {
      using std::runtime_error::runtime_error;
    };

  private:
    struct Type
    {
      TClass* cls = nullptr;
      long base_offset = 0;
      art::StoredForm const* form = nullptr;
      std::string class_name;
    };
    // nullptr for a name that is not a known product wrapper.
    Type const* typeOf(std::string const& name);

    std::map<std::string, std::unique_ptr<Type>> types_; // null entries: names refused before
  };

}

#endif
