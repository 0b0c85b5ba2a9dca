// The stored form of the fragment collections and its registration with the event files' I/O.

#include "artdaq-core/Data/StoredFragments.h"

#include "canvas/Persistency/Common/StoredForm.h"
#include "cetlib_except/exception.h"

#include <utility>

namespace artdaq::stored {

  namespace {

    // The longest metadata area a stored fragment may declare, in words (the boards write 3 to
    // 4): a larger one is a damaged file.
    constexpr std::size_t max_metadata_words = 32;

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

  std::vector<artdaq::Fragment> restore(Fragments&& s)
  {
    if (s.vals_.size() != s.fragments.size())
      throw cet::exception("FileReadError")
        << "stored fragments: " << s.vals_.size() << " word vectors for " << s.fragments.size()
        << " fragments";
    std::vector<artdaq::Fragment> out;
    out.reserve(s.fragments.size());
    for (std::size_t i = 0; i < s.fragments.size(); ++i) {
      auto const& h = s.fragments[i];
      auto& words = s.vals_[i];
      std::size_t const m = h.metadata_words_;
      if (m > words.size() || m > max_metadata_words)
        throw cet::exception("FileReadError")
          << "stored fragments: fragment " << i << " declares " << m << " metadata words of its "
          << words.size() << (m > words.size() ? "" : " (more than any board writes)");
      // The stored words are the fragment's own layout, metadata area first: taken over whole.
      out.emplace_back(h.sequence_id_, h.fragment_id_, h.type_, h.timestamp_, std::move(words), m);
    }
    return out;
  }

  namespace {
    Fragments store_fragments(std::vector<artdaq::Fragment> const& f)
    {
      return store(f);
    }
    std::vector<artdaq::Fragment> restore_fragments(Fragments&& s)
    {
      return restore(std::move(s));
    }

    // Constructing this object registers the pair when the library is loaded. The registry keeps a
    // pointer to the functions held inside it, so it must live as long as the form can be looked
    // up.
    art::StoredAs<std::vector<artdaq::Fragment>, Fragments> const fragments{ &store_fragments,
                                                                             &restore_fragments };
  }

}
