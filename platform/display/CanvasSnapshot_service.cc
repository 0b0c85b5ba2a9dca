// CanvasSnapshot: saves every open canvas of the job as a PNG picture, at the end of each run
// and every interval_s seconds of wall time, so that a crew without a screen (or a job on a
// server) sees what the live windows show. Works with and without a display.
//
//   services: { CanvasSnapshot: { folder: "snapshots" interval_s: 60 } }
//
// folder ["snapshots"]: where the pictures go (created if missing), one file per canvas named
//   after the canvas (trevan::display::picture_name); each is written under a temporary name
//   and renamed into place, so a reader never sees half a picture.
// interval_s [0]: seconds between snapshots while a run goes on; 0 saves at run ends only. The
//   time is checked whenever the job is idle (after each event, and while a source waits).
// width [1600], height [1200]: the pictures' size in pixels, 200 to 8000 (a live window's
//   picture keeps the window's size).

#include "Display.h"
#include "art/Framework/Core/PluginDescription.h"

#include "art/Framework/Principal/Run.h"
#include "art/Framework/Services/Registry/ActivityRegistry.h"
#include "art/Framework/Services/Registry/ServiceMacros.h"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>

namespace trevan::display {

  namespace {

    PictureSize picture_size(fhicl::ParameterSet const& ps)
    {
      PictureSize size;
      auto side = [&](char const* name, unsigned fallback) {
        auto const value = ps.get<long>(name, fallback);
        if (value < 200 || value > 8000)
          throw cet::exception("CanvasSnapshot")
            << name << " must be between 200 and 8000 pixels, got " << value;
        return static_cast<unsigned>(value);
      };
      size.width = side("width", size.width);
      size.height = side("height", size.height);
      return size;
    }

  } // namespace

  class CanvasSnapshot
  {
  public:
    CanvasSnapshot(fhicl::ParameterSet const& ps, art::ActivityRegistry& registry)
      : folder_{ ps.get<std::string>("folder", "snapshots") }
      , interval_s_{ ps.get<double>("interval_s", 0.) }
      , size_{ picture_size(ps) }
    {
      if (folder_.empty())
        throw cet::exception("CanvasSnapshot") << "folder must name a folder, got an empty text";
      if (!std::isfinite(interval_s_) || interval_s_ < 0)
        throw cet::exception("CanvasSnapshot")
          << "interval_s must be 0 (run ends only) or a positive number of seconds, got "
          << interval_s_;
      std::error_code ec;
      std::filesystem::create_directories(folder_, ec);
      if (ec || !std::filesystem::is_directory(folder_))
        throw cet::exception("CanvasSnapshot")
          << "cannot use " << folder_
          << " as the snapshot folder: " << (ec ? ec.message() : std::string{ "not a folder" });
      prepare();
      set_snapshot_folder(folder_);
      last_ = clock::now();
      registry.sPostEndRun.watch(this, &CanvasSnapshot::run_ended_);
      registry.sIdle.watch(this, &CanvasSnapshot::idle_);
    }

  private:
    using clock = std::chrono::steady_clock;

    void run_ended_(art::Run const&) { save_(); }

    void idle_()
    {
      if (interval_s_ <= 0) return;
      if (std::chrono::duration<double>(clock::now() - last_).count() < interval_s_) return;
      save_();
    }

    void save_()
    {
      save_canvases(folder_, size_);
      last_ = clock::now();
    }

    std::filesystem::path folder_;
    double interval_s_;
    PictureSize size_;
    clock::time_point last_;
  };

}

DEFINE_ART_SERVICE(trevan::display::CanvasSnapshot)

ART_PLUGIN_DESCRIPTION(
  "saves every open canvas as a PNG at each run's end and every interval_s seconds",
  art::parameter("folder", "snapshots", "where the pictures go (created if missing)"),
  art::parameter("interval_s", 0.,
                 "seconds between snapshots while a run goes on; 0: at run ends "
                 "only"),
  art::parameter("width", 1600L, "picture width in pixels, 200 to 8000"),
  art::parameter("height", 1200L, "picture height in pixels, 200 to 8000"))
