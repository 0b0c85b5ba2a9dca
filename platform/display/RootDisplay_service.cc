// RootDisplay: the library a job loads when its configuration names the service
//
//   services: { RootDisplay: { max_paints_per_s: 2 } }
//
// The service itself (Display.cc) comes with every ROOT monitor and is created without
// configuration otherwise. max_paints_per_s [2]: the monitors' canvases are painted at most
// this many times a second (always at run ends, before snapshots and web serialisations); 0
// paints at every repaint a monitor asks for.

#include "Display.h"
#include "art/Framework/Core/PluginDescription.h"

namespace trevan::display {

  // Keeps this library's link to the display library, where the service is defined.
  [[maybe_unused]] void (*const root_display_paints)() = &paint_pending;

}

ART_PLUGIN_DESCRIPTION(
  "ROOT in batch without a DISPLAY, real windows with one, their events handled "
  "whenever the job is idle; brought in by every ROOT monitor",
  art::parameter("max_paints_per_s", 2.,
                 "the canvases are painted at most this often (always at run "
                 "ends, before snapshots and web serialisations); 0: at every "
                 "repaint a monitor asks for"))
