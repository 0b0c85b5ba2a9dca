// RootDisplay: the library a job loads when its configuration names the service
//
//   services: { RootDisplay: { max_paints_per_s: 2 } }
//
// The service itself (Display.cc) comes with every ROOT monitor and is created without
// configuration otherwise. max_paints_per_s [2]: the monitors' canvases are painted at most
// this many times a second (always at run ends, before snapshots and web serialisations); 0
// paints at every repaint a monitor asks for.

#include "Display.h"

namespace trevan::display {

  // Keeps this library's link to the display library, where the service is defined.
  [[maybe_unused]] void (*const root_display_paints)() = &paint_pending;

}
