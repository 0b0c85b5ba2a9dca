#ifndef trevan_display_Display_h
#define trevan_display_Display_h

// Live ROOT displays of a job: the mode ROOT draws in, the window events, and the snapshots.
//
// - prepare() settles ROOT's mode once per process, before the first canvas: with a DISPLAY,
//   an application whose canvases are real windows; without one (DISPLAY unset or empty),
//   batch mode, where nothing tries to open a window. ArtModules/MonitorDisplay.hh calls it
//   for every canvas it makes.
// - The RootDisplay service lets ROOT handle pending window events (repaint, resize, zoom)
//   whenever the job is idle: between events, and while a source waits for data
//   (art::ActivityRegistry::sIdle). Defined in this library, it is created by the runtime for
//   every job that loads a module linked to it (every ROOT monitor), without configuration.
// - save_canvases() writes every open canvas as a PNG picture; the CanvasSnapshot service
//   (CanvasSnapshot_service.cc) calls it at each run end and every N seconds.

#include "fhiclcpp/ParameterSet.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace art {
  class ActivityRegistry;
}

namespace trevan::display {

  // Settles batch or window mode (once; later calls return at once).
  void prepare();
  // Whether ROOT draws without windows.
  bool batch();
  // Lets ROOT handle the window events that are pending; nothing in batch mode.
  void process_window_events();

  // The file name (without folder) of a canvas's picture: the canvas name with every
  // character other than letters, digits, '-', '_', '.' and space replaced by '_', and a
  // leading '.' replaced too, plus ".png". A name can thus never leave the folder.
  std::string picture_name(std::string const& canvas_name);

  // Writes every open canvas into folder as picture_name(canvas).png. Each picture is drawn
  // off screen into a temporary file in folder/.partial and renamed into place when whole, so
  // a reader of folder never sees half a picture. Returns the files written. A picture that
  // cannot be written is reported as an error (category "CanvasSnapshot") and skipped.
  std::vector<std::filesystem::path> save_canvases(std::filesystem::path const& folder);

  class RootDisplay
  {
  public:
    RootDisplay(fhicl::ParameterSet const& ps, art::ActivityRegistry& registry);

  private:
    void idle_();

    // Window events are handled at most this often between events, so a fast event loop does
    // not spend its time polling the X server.
    std::chrono::milliseconds min_period_;
    std::chrono::steady_clock::time_point last_{};
  };

}

#endif
