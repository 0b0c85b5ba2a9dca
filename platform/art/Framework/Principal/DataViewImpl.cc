/*
 * Records the origin of a module's held-back products, then moves them into the principal.
 */
#include "art/Framework/Principal/DataViewImpl.h"

#include "canvas/Persistency/Provenance/ProcessHistory.h"

namespace art {

  void DataViewImpl::commit()
  {
    if (!pending_.empty()) {
      // Copies the keys before the first put: read_ points into the principal's entries, and
      // adding one may reallocate them.
      std::vector<ProductKey> read;
      read.reserve(read_.size());
      for (auto const* e : read_)
        read.push_back({ e->class_name, e->label, e->instance, e->process });
      auto& provenance = jobProvenance();
      for (auto const& p : pending_)
        provenance.noteMade({ p.class_name, md_.label, p.instance, md_.process }, md_.label, read);
    }
    for (auto& p : pending_)
      principal_.putWrapped(std::move(p.product), *p.type, p.class_name, md_.label, p.instance,
                            md_.process);
    pending_.clear();
  }

}
