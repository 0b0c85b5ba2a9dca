#ifndef zorv_ArtModules_FragmentLookup_hh
#define zorv_ArtModules_FragmentLookup_hh

// Where the boards' fragments live in an event, shared by every module that reads them:
// - digitizers: label "daq", instance = board type; if absent, label "unhuff" + board type
//   (the data after decompression), same instance; nothing else is tried;
// - trigger board: label "daq", instance "V1495" only, exactly one fragment expected;
// - TDCs: label "daq", instance "V1190" only.

#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Handle.h"
#include "artdaq-core/Data/Fragment.hh"
#include "messagefacility/MessageLogger/MessageLogger.h"

#include <string>
#include <vector>

namespace zorv {

  using FragmentCollection = std::vector<artdaq::Fragment>;

  inline constexpr char const* daq_label = "daq";
  inline constexpr char const* unhuff_prefix = "unhuff";
  inline constexpr char const* trigger_instance = "V1495";
  inline constexpr char const* tdc_instance = "V1190";

  // The digitizer fragments of board_type; an invalid handle when neither label holds them.
  inline art::Handle<FragmentCollection> digitizer_fragments(art::Event const& event,
                                                             std::string const& board_type)
  {
    art::Handle<FragmentCollection> handle;
    if (!event.getByLabel(daq_label, board_type, handle))
      event.getByLabel(unhuff_prefix + board_type, board_type, handle);
    return handle;
  }

  inline art::Handle<FragmentCollection> trigger_fragments(art::Event const& event)
  {
    art::Handle<FragmentCollection> handle;
    event.getByLabel(daq_label, trigger_instance, handle);
    return handle;
  }

  inline art::Handle<FragmentCollection> tdc_fragments(art::Event const& event)
  {
    art::Handle<FragmentCollection> handle;
    event.getByLabel(daq_label, tdc_instance, handle);
    return handle;
  }

  // The event's trigger fragment, or nullptr. A missing collection is silent; a collection that
  // does not hold exactly one fragment is logged under category as "<count> fragment for V1495".
  inline artdaq::Fragment const* single_trigger_fragment(art::Event const& event,
                                                         std::string const& category)
  {
    auto const handle = trigger_fragments(event);
    if (!handle.isValid()) return nullptr;
    if (handle->size() != 1) {
      mf::LogError(category) << handle->size() << " fragment for V1495";
      return nullptr;
    }
    return &handle->front();
  }

} // namespace zorv

#endif
