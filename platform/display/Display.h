#ifndef trevan_display_Display_h
#define trevan_display_Display_h

// Live ROOT displays of a job: the mode ROOT draws in, the window events, and the snapshots.
//
// - prepare() settles ROOT's mode once per process, before the first canvas: with a DISPLAY,
//   an application whose canvases are real windows; without one (DISPLAY unset or empty),
//   batch mode, where nothing tries to open a window. ArtModules/MonitorDisplay.hh calls it
//   for every canvas it makes.
// - The RootDisplay service paints the monitors' canvases at a bounded rate (request_paint;
//   services.RootDisplay.max_paints_per_s [2], 0 for a paint at every repaint) and lets ROOT
//   handle pending window events (repaint, resize, zoom)
//   whenever the job is idle: between events, and while a source waits for data
//   (art::ActivityRegistry::sIdle). Defined in this library, it is created by the runtime for
//   every job that loads a module linked to it (every ROOT monitor), without configuration.
// - save_canvases() writes every open canvas as a PNG picture; the CanvasSnapshot service
//   (CanvasSnapshot_service.cc) calls it at each run end and every N seconds.
// - request_paint() is how a monitor asks for a repaint: it has marked the pads it changed
//   (Modified) and the display paints the canvas (Update). repainted() is how the job learns
//   that a canvas was painted: watchers (the WebDisplay service, which caches each canvas's
//   JSON for browsers) are told on the event thread.

#include "fhiclcpp/ParameterSet.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace art {
  class ActivityRegistry;
}
class TCanvas;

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
  // off screen into a temporary file in folder/.partial (a folder of this user that nobody else
  // can write into), read back, and renamed into place only when it is a whole PNG and on the
  // disk, so a reader of folder never sees half a picture, also when the disk is full. Returns
  // the files written. A picture that cannot be written is reported as an error (category
  // "CanvasSnapshot") and skipped; the previous picture under its name stays.
  std::vector<std::filesystem::path> save_canvases(std::filesystem::path const& folder);

  // The size of the pictures, in pixels. A canvas without a window (batch mode) is drawn at
  // this size for its picture; a live window's picture has the window's size (the crew sizes
  // the window). The default is readable on a shift screen, also for a 4 x 5 canvas.
  struct PictureSize
  {
    unsigned width = 1600;
    unsigned height = 1200;
  };
  std::vector<std::filesystem::path> save_canvases(std::filesystem::path const& folder,
                                                   PictureSize size);

  // The bytes of the latest picture of a canvas that this job wrote (save_canvases), as it was
  // written; null when it wrote none. What is in the folder under that name now is not looked
  // at, so nothing planted there (a link, another file) is ever shown for a canvas.
  std::shared_ptr<std::string const> written_picture(std::string const& canvas_name);

  // Why bytes are not one whole PNG picture (signature, chunks with their CRCs up to IEND, and
  // nothing after it); empty when they are.
  std::string png_problem(std::string_view bytes);

  // Repaint notices. watch_repaints() returns an id for unwatch_repaints(); watchers are called
  // in the order they were added, on the thread that repainted (the event thread), and must be
  // quick. Watchers are removed before what they capture goes away.
  using RepaintWatcher = std::function<void(TCanvas&)>;
  int watch_repaints(RepaintWatcher watcher);
  void unwatch_repaints(int id);
  // Called after a canvas was repainted (Modified and Update).
  void repainted(TCanvas& canvas);

  // A monitor's repaint: the pads that changed are marked Modified and the canvas is marked
  // for painting. Painting (Update, then the watchers are told) is coalesced: marked canvases
  // are painted together at most max_paints_per_s times a second (the RootDisplay service's
  // setting), whenever a repaint is asked for or the job is idle, and always by
  // paint_pending(): at each run end, before a snapshot and before a web serialisation. So what
  // the crew sees is never older than that interval plus one event. With no limit (0, and in a
  // process without the RootDisplay service) every request paints at once.
  //
  // Long waveform graphs are painted decimated: a TGraph of more than 10000 points (and more
  // than four per screen column) on a linear axis is shown, in its pad, through a graph of the
  // minimum and maximum of each screen column (2000 columns across the canvas), which looks the
  // same; the module's graph keeps every point and is drawn again by the module's next Draw.
  void request_paint(TCanvas& canvas);
  // Paints every marked canvas now.
  void paint_pending();
  // The painting rate: at most this many paints a second; 0 paints at every request.
  void set_max_paints_per_s(double rate);
  double max_paints_per_s();

  // The data-quality status board (an HTML fragment), when the job has a DataQuality service;
  // the web view shows it at the top of its index. Set on the event thread, read by the web
  // view's server threads.
  std::shared_ptr<std::string const> quality_board();
  void set_quality_board(std::string html);

  // The folder the CanvasSnapshot service writes its pictures into, when the job has one.
  std::optional<std::filesystem::path> snapshot_folder();
  void set_snapshot_folder(std::filesystem::path const& folder);

  class RootDisplay
  {
  public:
    RootDisplay(fhicl::ParameterSet const& ps, art::ActivityRegistry& registry);

  private:
    void idle_();

    void run_ended_();

    // Window events are handled at most this often between events, so a fast event loop does
    // not spend its time polling the X server.
    std::chrono::milliseconds min_period_;
    std::chrono::steady_clock::time_point last_{};
  };

}

#endif
