/*
 * Moves each pending product into the principal under the module's label and process name.
 */
#include "art/Framework/Principal/DataViewImpl.h"

namespace art {

  void DataViewImpl::commit()
  {
    for (auto& p : pending_)
      principal_.putWrapped(std::move(p.product), *p.type, p.class_name, md_.label, p.instance,
                            md_.process);
    pending_.clear();
  }

}
