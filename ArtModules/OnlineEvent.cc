// The home of the event records in the data-class library libtrevan_ArtModules. The records
// are plain structs with inline, compiler-made members only; this unit checks that they stay
// so, since the persistence dictionary describes them member by member.

#include "ArtModules/OnlineEvent.hh"

#include <type_traits>

namespace zorv::Online {
  namespace {
    template<class T>
    constexpr bool plain_record = std::is_standard_layout_v<T> && !std::is_polymorphic_v<T> &&
                                  std::is_copy_constructible_v<T> && std::is_copy_assignable_v<T>;
  }

  static_assert(plain_record<RunInfo> && plain_record<Waveforms> && plain_record<Peak> &&
                plain_record<Cluster> && plain_record<Cluster::PMT> && plain_record<Clusters> &&
                plain_record<Position> && plain_record<Positions> && plain_record<TDCCluster> &&
                plain_record<TDCClusters>);
}
