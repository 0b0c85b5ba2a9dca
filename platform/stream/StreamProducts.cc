/*
 * Turns an event's products into the byte records of a message and back, using ROOT's class
 * streamers. On the way out, take() picks products and resolves their wrapper classes, and
 * encode() streams each one through a single reused buffer into the message. On the way in,
 * decode() resolves each record's type name, creates an empty wrapper, lets ROOT fill it and
 * restores the product from its stored form where there is one. Both directions cache resolved
 * types by key, and both constructors register the dictionaries that these lookups need.
 */
#include "StreamProducts.h"

#include "canvas/Persistency/Common/StoredForm.h"
#include "canvas/Utilities/TypeID.h"
#include "cetlib_except/exception.h"
#include "platform/io/RootIO.h"

#include <TBufferFile.h>
#include <TClass.h>
#include <TError.h>
#include <TInterpreter.h>
#include <TROOT.h>

#include <cstring>

namespace trevan::stream {

  namespace {

    constexpr char const* wrapper_prefix = "art::Wrapper<";

    // ROOT's messages while it reads a record: counted, not printed (a malformed record is
    // reported once, by the caller).
    int root_complaints = 0;
    void count_root_complaint(int level, Bool_t, char const*, char const*)
    {
      // Warnings do not count: a record is refused only for messages of level kError and above.
      if (level >= kError) ++root_complaints;
    }

    // Swaps ROOT's error handler for its own lifetime and puts the previous one back even when
    // streaming throws. Handler and counter are shared by the whole process, so a second instance
    // alive at the same time would reset the first one's count.
    class CountRootComplaints
    {
    public:
      CountRootComplaints()
        : saved_{ SetErrorHandler(count_root_complaint) }
      {
        root_complaints = 0;
      }
      ~CountRootComplaints() { SetErrorHandler(saved_); }
      CountRootComplaints(CountRootComplaints const&) = delete;
      CountRootComplaints& operator=(CountRootComplaints const&) = delete;
      int count() const { return root_complaints; }

    private:
      ErrorHandlerFunc_t saved_;
    };

  }

  void enable_encoding_threads()
  {
    ROOT::EnableThreadSafety();
  }

  ProductEncoder::ProductEncoder()
    : buffer_{ std::make_unique<TBufferFile>(TBuffer::kWrite, 1 << 20) }
  {
    art::io::register_dictionaries();
  }

  // Defined here because the header only forward-declares TBufferFile, which unique_ptr must see
  // whole to delete.
  ProductEncoder::~ProductEncoder() = default;

  ProductEncoder::Type const& ProductEncoder::typeOf(art::EDProduct const& product,
                                                     art::ProductEntry const& entry)
  {
    // The key is the dynamic type, that is the concrete wrapper, not EDProduct.
    std::type_index const key{ typeid(product) };
    if (auto it = types_.find(key); it != types_.end()) return it->second;
    Type t;
    t.form = art::storedFormOfProduct(typeid(product));
    t.cls = t.form ? art::io::wrapper_class(*t.form->stored_wrapper)
                   : art::io::wrapper_class(typeid(product));
    // Thrown before anything is cached, so a type without a dictionary fails again at its next
    // product.
    if (!t.cls)
      throw cet::exception("DictionaryNotFound")
        << "StreamOutput: no dictionary for art::Wrapper<" << entry.class_name << ">"
        << (t.form ? " (its stored form)" : "") << ", so product \"" << entry.label << ":"
        << entry.instance << ":" << entry.process << "\" cannot be published";
    return types_.emplace(key, t).first->second;
  }

  std::vector<TakenProduct> ProductEncoder::take(
    art::Principal const& principal, std::function<bool(art::ProductEntry const&)> const& keep)
  {
    std::vector<TakenProduct> taken;
    for (auto const& entry : principal.entries()) {
      if (!keep(entry)) continue;
      // load() comes first, since a delayed product can be asked whether it is present only once
      // it has been read.
      if (!principal.load(entry) || !entry.product->isPresent()) continue;
      Type const& t = typeOf(*entry.product, entry);
      for (auto const* name : { &entry.label, &entry.instance, &entry.process })
        if (name->size() > max_name_bytes)
          throw cet::exception("Configuration")
            << "StreamOutput: product \"" << entry.label << ":" << entry.instance << ":"
            << entry.process << "\" has a name longer than " << max_name_bytes
            << " bytes, which a stream record cannot hold";
      taken.push_back({ entry.product, t.cls, t.form, entry.label, entry.instance, entry.process });
    }
    return taken;
  }

  void ProductEncoder::encode(MessageBuilder& message, std::vector<TakenProduct> const& products)
  {
    for (auto const& p : products) {
      // Declared outside the branch because object points into it until StreamObject has run.
      std::unique_ptr<art::EDProduct> stored;
      void const* object = nullptr;
      if (p.form) {
        stored = p.form->store(*p.product, p.form->context);
        // The cast to void yields the address of the complete wrapper, which is what p.cls
        // describes; the EDProduct base may lie at another offset inside it.
        object = dynamic_cast<void const*>(stored.get());
      } else {
        object = dynamic_cast<void const*>(p.product.get());
      }
      // Rewinds the buffer but keeps its memory, so Length() below counts this product's bytes
      // alone.
      buffer_->Reset();
      // ROOT streams through a non-const pointer but does not modify the object.
      buffer_->StreamObject(const_cast<void*>(object), p.cls);
      auto const bytes = static_cast<std::size_t>(buffer_->Length());
      auto data = message.addProduct(p.cls->GetName(), p.label, p.instance, p.process, bytes);
      // Copied out now, because the next product overwrites the buffer.
      std::memcpy(data.data(), buffer_->Buffer(), bytes);
    }
  }

  ProductDecoder::ProductDecoder()
  {
    art::io::register_dictionaries();
  }

  ProductDecoder::Type const* ProductDecoder::typeOf(std::string const& name)
  {
    if (auto it = types_.find(name); it != types_.end()) return it->second.get();
    std::unique_ptr<Type> t;
    // Only names of wrappers that a dictionary already offers are looked up: what a message
    // names must never make ROOT's interpreter parse or load anything else.
    bool known =
      name.rfind(wrapper_prefix, 0) == 0 && name.back() == '>' && plausible_type_name(name);
    if (known) {
      art::io::QuietRoot quiet{ kFatal };
      // With loading off, this finds only classes ROOT already has. Otherwise the name passes only
      // if ROOT can tell which library holds its dictionary.
      known = TClass::GetClass(name.c_str(), kFALSE, kTRUE) != nullptr;
      if (!known) {
        char const* libs = gInterpreter->GetClassSharedLibs(name.c_str());
        known = libs && *libs;
      }
    }
    if (known) {
      if (TClass* cls = art::io::wrapper_class(name)) {
        long const offset = art::io::product_base_offset(cls);
        if (offset >= 0 && cls->GetTypeInfo()) {
          t = std::make_unique<Type>();
          t->cls = cls;
          t->base_offset = offset;
          // Looked up from the stored type, the reverse of the encoder, which starts from the
          // product's type.
          t->form = art::storedFormOfStored(*cls->GetTypeInfo());
          t->class_name =
            t->form ? art::className(*t->form->product) : art::io::wrapped_class_name(cls);
        }
      }
    }
    Type const* result = t.get();
    // Names refused are remembered too, but not without bound (a sender may vary them).
    if (result || types_.size() < 4096) types_.emplace(name, std::move(t));
    return result;
  }

  std::vector<DecodedProduct> ProductDecoder::decode(Message const& message)
  {
    // One bad record throws away the whole message; the products decoded before it are freed with
    // this vector.
    std::vector<DecodedProduct> out;
    out.reserve(message.products.size());
    for (std::size_t i = 0; i < message.products.size(); ++i) {
      auto const& v = message.products[i];
      std::string const which = "product " + std::to_string(i + 1) + " (" + std::string{ v.label } +
                                ":" + std::string{ v.instance } + ":" + std::string{ v.process } +
                                ")";
      Type const* t = typeOf(std::string{ v.type });
      if (!t) throw DecodeError{ which + " is of a type that is not a known product" };
      void* object = t->cls->New();
      if (!object) throw DecodeError{ which + ": cannot create its type" };
      // New() returns the start of the complete object as a void pointer, so the base is reached
      // by adding the offset: with base_offset 8, the EDProduct is at object + 8. From here on the
      // unique_ptr owns the object, also when a check below throws.
      std::unique_ptr<art::EDProduct> product{ reinterpret_cast<art::EDProduct*>(
        static_cast<char*>(object) + t->base_offset) };
      int complaints = 0;
      Int_t read = 0;
      try {
        CountRootComplaints counting;
        // kFALSE leaves the bytes owned by the message; the buffer only reads them.
        TBufferFile buffer{ TBuffer::kRead, static_cast<Int_t>(v.data.size()),
                            const_cast<std::byte*>(v.data.data()), kFALSE };
        buffer.StreamObject(object, t->cls);
        read = buffer.Length();
        complaints = counting.count();
      } catch (std::exception const& e) {
        throw DecodeError{ which + " cannot be read: " + e.what() };
      }
      // Reading short counts as failure even without a complaint: if ROOT stops after 100 bytes of
      // a 120-byte record, the record is refused.
      if (complaints || read != static_cast<Int_t>(v.data.size()))
        throw DecodeError{ which + " cannot be read whole: its data are not what its type says" };
      if (!product->isPresent()) throw DecodeError{ which + " holds no product" };
      if (t->form) {
        try {
          // The stored wrapper is freed by this assignment, after restore() has returned the
          // product built from it.
          product = t->form->restore(*product, t->form->context);
        } catch (std::exception const& e) {
          throw DecodeError{ which + ": " + e.what() };
        }
      }
      DecodedProduct d;
      // Taken before the move below empties product, and after any restore, so that it names the
      // final wrapper type.
      d.wrapper_type = &typeid(*product);
      d.product = std::move(product);
      d.class_name = t->class_name;
      d.label = v.label;
      d.instance = v.instance;
      d.process = v.process;
      out.push_back(std::move(d));
    }
    return out;
  }

}
