#include "Display.h"

#include "art/Framework/Services/Registry/ActivityRegistry.h"
#include "art/Framework/Services/Registry/ServiceMacros.h"
#include "messagefacility/MessageLogger/MessageLogger.h"

#include <TApplication.h>
#include <TCanvas.h>
#include <TError.h>
#include <TROOT.h>
#include <TSeqCollection.h>
#include <TSystem.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace trevan::display {

  namespace {

    bool has_display()
    {
      char const* display = std::getenv("DISPLAY");
      return display && *display;
    }

    // Quiets ROOT's informational lines ("file ... has been created") while it lives.
    class QuietRoot
    {
    public:
      QuietRoot()
        : level_{ gErrorIgnoreLevel }
      {
        gErrorIgnoreLevel = kWarning;
      }
      ~QuietRoot() { gErrorIgnoreLevel = level_; }
      QuietRoot(QuietRoot const&) = delete;
      QuietRoot& operator=(QuietRoot const&) = delete;

    private:
      int level_;
    };

    // Draws off screen while it lives: pictures then come from painting the canvas itself, not
    // from grabbing its window, which other windows may cover.
    class OffScreen
    {
    public:
      OffScreen()
        : was_batch_{ gROOT->IsBatch() }
      {
        gROOT->SetBatch(kTRUE);
      }
      ~OffScreen() { gROOT->SetBatch(was_batch_); }
      OffScreen(OffScreen const&) = delete;
      OffScreen& operator=(OffScreen const&) = delete;

    private:
      bool was_batch_;
    };

    struct Watchers
    {
      int next = 1;
      std::vector<std::pair<int, RepaintWatcher>> list;
    };
    Watchers& watchers()
    {
      static Watchers w;
      return w;
    }

    // Written once when the snapshot service starts, read by the web view's server threads.
    std::mutex folder_mutex;
    std::optional<std::filesystem::path> folder_of_snapshots;

    // Created by the runtime when a job loads this library (through a ROOT monitor).
    art::detail::ServiceRegistration<RootDisplay> const root_display_registration{ "RootDisplay" };

  } // namespace

  void prepare()
  {
    static bool const prepared = [] {
      if (!has_display()) gROOT->SetBatch(kTRUE);
      // ROOT makes an application itself for the first canvas, but one made that way leaves
      // it in batch mode even with a display; an explicit one gives real windows.
      if (!gApplication) new TApplication("trevan", nullptr, nullptr);
      if (!has_display()) gROOT->SetBatch(kTRUE);
      return true;
    }();
    (void)prepared;
  }

  bool batch()
  {
    prepare();
    return gROOT->IsBatch();
  }

  void process_window_events()
  {
    if (batch()) return;
    gSystem->ProcessEvents();
  }

  int watch_repaints(RepaintWatcher watcher)
  {
    auto& w = watchers();
    w.list.emplace_back(w.next, std::move(watcher));
    return w.next++;
  }

  void unwatch_repaints(int id)
  {
    auto& list = watchers().list;
    std::erase_if(list, [id](auto const& entry) { return entry.first == id; });
  }

  void repainted(TCanvas& canvas)
  {
    for (auto const& [id, watcher] : watchers().list)
      watcher(canvas);
  }

  std::optional<std::filesystem::path> snapshot_folder()
  {
    std::lock_guard lock{ folder_mutex };
    return folder_of_snapshots;
  }

  void set_snapshot_folder(std::filesystem::path const& folder)
  {
    std::lock_guard lock{ folder_mutex };
    folder_of_snapshots = folder;
  }

  std::string picture_name(std::string const& canvas_name)
  {
    std::string name = canvas_name.empty() ? std::string{ "_" } : canvas_name;
    for (char& c : name) {
      bool const keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ' ';
      if (!keep) c = '_';
    }
    if (name.front() == '.') name.front() = '_';
    return name + ".png";
  }

  std::vector<std::filesystem::path> save_canvases(std::filesystem::path const& folder)
  {
    namespace fs = std::filesystem;
    std::vector<fs::path> written;
    auto* canvases = gROOT->GetListOfCanvases();
    if (!canvases || canvases->GetSize() == 0) return written;

    fs::path const partial = folder / ".partial";
    std::error_code ec;
    fs::create_directories(partial, ec);
    if (ec) {
      mf::LogError("CanvasSnapshot") << "cannot create " << partial << ": " << ec.message();
      return written;
    }

    QuietRoot quiet;
    OffScreen off_screen;
    TIter next{ canvases };
    while (auto* object = next()) {
      auto* canvas = dynamic_cast<TCanvas*>(object);
      if (!canvas) continue;
      std::string const name = picture_name(canvas->GetName());
      // The process id keeps two jobs writing into one folder from sharing a temporary file.
      fs::path const temporary = partial / (std::to_string(::getpid()) + "-" + name);
      fs::path const target = folder / name;
      fs::remove(temporary, ec);
      canvas->Print(temporary.c_str(), "png");
      std::uintmax_t const size = fs::file_size(temporary, ec);
      if (ec || size == 0) {
        mf::LogError("CanvasSnapshot") << "could not write the picture of canvas \""
                                       << canvas->GetName() << "\" to " << temporary;
        fs::remove(temporary, ec);
        continue;
      }
      fs::rename(temporary, target, ec);
      if (ec) {
        mf::LogError("CanvasSnapshot")
          << "could not move " << temporary << " to " << target << ": " << ec.message();
        fs::remove(temporary, ec);
        continue;
      }
      written.push_back(target);
    }
    return written;
  }

  RootDisplay::RootDisplay(fhicl::ParameterSet const&, art::ActivityRegistry& registry)
    : min_period_{ 10 }
  {
    prepare();
    registry.sIdle.watch(this, &RootDisplay::idle_);
  }

  void RootDisplay::idle_()
  {
    if (batch()) return;
    auto const now = std::chrono::steady_clock::now();
    if (now - last_ < min_period_) return;
    last_ = now;
    process_window_events();
  }

}
