/*
 * Defines the stop flag, zero at start, that stopRequested() reads.
 */
#include "art/Framework/Core/InputSource.h"

namespace art::detail {
  volatile std::sig_atomic_t stop_requested = 0;
}
