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

  // A product taken from an event for a message: it stays alive, shared with the event, until
  // it is encoded, which may happen on another thread once the event is gone.
  struct TakenProduct
  {
    std::shared_ptr<art::EDProduct const> product;
    TClass* cls = nullptr;                 // the wrapper that is streamed
    art::StoredForm const* form = nullptr; // its stored form, when it has one
    std::string label, instance, process;
  };

  class ProductEncoder
  {
  public:
    ProductEncoder();
    ~ProductEncoder();
    ProductEncoder(ProductEncoder const&) = delete;
    ProductEncoder& operator=(ProductEncoder const&) = delete;

    // The principal's present products that `keep` accepts, delayed ones read. Throws
    // cet::exception "DictionaryNotFound" for a product type without a dictionary, and
    // "Configuration" for a name longer than a record holds.
    std::vector<TakenProduct> take(art::Principal const& principal,
                                   std::function<bool(art::ProductEntry const&)> const& keep);

    // Streams taken products into the message. take() and encode() share nothing: one thread
    // may take while another encodes, each of them calling only the one.
    void encode(MessageBuilder& message, std::vector<TakenProduct> const& products);

    // Both at once.
    void add(MessageBuilder& message, art::Principal const& principal,
             std::function<bool(art::ProductEntry const&)> const& keep)
    {
      encode(message, take(principal, keep));
    }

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

  // Turns on ROOT's own locking, so that products may be encoded on a thread of their own while
  // the event thread goes on using ROOT (ROOT::EnableThreadSafety; once per process).
  void enable_encoding_threads();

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
