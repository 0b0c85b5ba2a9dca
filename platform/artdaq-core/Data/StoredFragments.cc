// The stored form of the fragment collections and its registration with the event files' I/O.

#include "artdaq-core/Data/StoredFragments.h"

#include "canvas/Persistency/Common/StoredForm.h"
#include "cetlib_except/exception.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace artdaq::stored {

  namespace {

    // The longest metadata area a stored fragment may declare, in words (the boards write 3 to
    // 4); the fragment takes its metadata as a record of a size known when compiled.
    constexpr std::size_t max_metadata_words = 32;

    // Copies N words into an array whose type carries the size that setMetadata needs at compile
    // time. The caller must have checked that words points to at least N words.
    template<std::size_t N>
    void set_metadata(artdaq::Fragment& f, artdaq::Fragment::RawDataType const* words)
    {
      std::array<artdaq::Fragment::RawDataType, N> md;
      std::memcpy(md.data(), words, sizeof md);
      f.setMetadata(md);
    }

    template<std::size_t... N>
    constexpr auto metadata_setters(std::index_sequence<N...>)
    {
      using setter = void (*)(artdaq::Fragment&, artdaq::Fragment::RawDataType const*);
      // Entry i handles i + 1 words, so 3 metadata words use entry 2. There is no entry for zero
      // words, and restore() skips the call then.
      return std::array<setter, sizeof...(N)>{ &set_metadata<N + 1>... };
    }

    constexpr auto setters = metadata_setters(std::make_index_sequence<max_metadata_words>{});

  }

  Fragments store(std::vector<artdaq::Fragment> const& fragments)
  {
    Fragments s;
    s.fragments.reserve(fragments.size());
    s.vals_.reserve(fragments.size());
    for (auto const& f : fragments) {
      auto const m = f.sizeOfMetadata();
      s.fragments.push_back(
        { f.sequenceID(), f.fragmentID(), f.type(), f.timestamp(), static_cast<std::uint32_t>(m) });
      // The metadata area comes first in the words, the payload follows it.
      auto const* first = f.dataBegin() - m;
      // Metadata and payload go into one vector: 3 metadata and 10 payload words give 13 words,
      // and only metadata_words_ tells where the payload starts.
      s.vals_.emplace_back(first, f.dataEnd());
    }
    return s;
  }

  std::vector<artdaq::Fragment> restore(Fragments const& s)
  {
    // The loop below uses one index for both vectors, so their lengths must agree first.
    if (s.vals_.size() != s.fragments.size())
      throw cet::exception("FileReadError")
        << "stored fragments: " << s.vals_.size() << " word vectors for " << s.fragments.size()
        << " fragments";
    std::vector<artdaq::Fragment> out;
    out.reserve(s.fragments.size());
    for (std::size_t i = 0; i < s.fragments.size(); ++i) {
      auto const& h = s.fragments[i];
      auto const& words = s.vals_[i];
      std::size_t const m = h.metadata_words_;
      // The first test keeps words.size() - m from wrapping around, the second keeps m - 1 inside
      // the setters table. Equality passes in both: a fragment may be all metadata with an empty
      // payload.
      if (m > words.size() || m > max_metadata_words)
        throw cet::exception("FileReadError")
          << "stored fragments: fragment " << i << " declares " << m << " metadata words of its "
          << words.size() << (m > words.size() ? "" : " (more than any board writes)");
      artdaq::Fragment& f = out.emplace_back(h.sequence_id_, h.fragment_id_, h.type_, h.timestamp_);
      // store() finds the metadata right before dataBegin(), so it is set before dataBegin() is
      // taken for the payload copy.
      if (m > 0) setters[m - 1](f, words.data());
      // Sized to the payload alone, exactly what the copy below writes: 13 words with 3 of
      // metadata leave 10.
      f.resize(words.size() - m);
      std::copy(words.begin() + static_cast<std::ptrdiff_t>(m), words.end(), f.dataBegin());
    }
    return out;
  }

  namespace {
    Fragments store_fragments(std::vector<artdaq::Fragment> const& f)
    {
      return store(f);
    }
    std::vector<artdaq::Fragment> restore_fragments(Fragments const& s)
    {
      return restore(s);
    }

    // Constructing this object registers the pair when the library is loaded. The registry keeps a
    // pointer to the functions held inside it, so it must live as long as the form can be looked
    // up.
    art::StoredAs<std::vector<artdaq::Fragment>, Fragments> const fragments{ &store_fragments,
                                                                             &restore_fragments };
  }

}
