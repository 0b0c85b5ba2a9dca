#ifndef artdaq_core_Data_StoredFragments_h
#define artdaq_core_Data_StoredFragments_h

// How a collection of fragments is laid out in event files (canvas/Persistency/Common/
// StoredForm.h): the fragments' header fields in "obj.fragments.<field>", and their words in
// "obj.vals_", one vector per fragment ("obj.vals_[1][2]" is word 2 of fragment 1, the first
// metadata_words_ of a fragment's words its metadata). A collection inside the split collection
// of fragments, as the fragments themselves hold their words, is not read right by RDataFrame;
// this layout is read right by uproot, TTree::Draw and RDataFrame alike.

#include "artdaq-core/Data/Fragment.hh"

#include <cstdint>
#include <vector>

namespace artdaq {
  namespace stored {

    struct Fragment
    {
      std::uint64_t sequence_id_;
      std::uint16_t fragment_id_;
      std::uint8_t type_;
      std::uint64_t timestamp_;
      std::uint32_t metadata_words_;
    };

    struct Fragments
    {
      std::vector<Fragment> fragments;
      std::vector<std::vector<artdaq::Fragment::RawDataType>> vals_; // one per fragment
    };

    Fragments store(std::vector<artdaq::Fragment> const& fragments);
    // Throws cet::exception "FileReadError" when the words do not match the fragments (not one
    // vector per fragment, a metadata area longer than the words or than any board writes). The
    // stored words are taken over (the reader's own copy, left empty).
    std::vector<artdaq::Fragment> restore(Fragments&& stored);

  }
}

#endif
