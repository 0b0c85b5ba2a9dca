#include "Display.h"

#include "art/Framework/Services/Registry/ActivityRegistry.h"
#include "art/Framework/Services/Registry/ServiceMacros.h"
#include "messagefacility/MessageLogger/MessageLogger.h"

#include <TApplication.h>
#include <TCanvas.h>
#include <TError.h>
#include <TROOT.h>
#include <TRootCanvas.h>
#include <TSeqCollection.h>
#include <TSystem.h>

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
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

    // The pictures this job wrote, by file name, as they were when renamed into place: what the
    // web view serves (never a file found in the folder under that name).
    std::mutex pictures_mutex;
    std::map<std::string, std::shared_ptr<std::string const>> pictures_written;

    std::uint32_t big_endian(unsigned char const* p)
    {
      return (std::uint32_t{ p[0] } << 24) | (std::uint32_t{ p[1] } << 16) |
             (std::uint32_t{ p[2] } << 8) | std::uint32_t{ p[3] };
    }

    // The folder of partial pictures: a real folder (not a link) of this user that nobody
    // else can write into, so no one can plant a link where a picture is being drawn.
    std::string private_folder_problem(std::filesystem::path const& partial)
    {
      if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
      struct stat st
      {};
      if (::lstat(partial.c_str(), &st) != 0) return std::strerror(errno);
      if (!S_ISDIR(st.st_mode)) return "it is not a folder (a link or a file is in its place)";
      if (st.st_uid != ::geteuid()) return "it belongs to another user";
      if ((st.st_mode & 022) != 0 && ::chmod(partial.c_str(), st.st_mode & 0755) != 0)
        return std::strerror(errno);
      return {};
    }

    // Reads a file this job just made, without following a link in its place.
    std::optional<std::string> read_own_file(std::filesystem::path const& file)
    {
      int const fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return std::nullopt;
      std::string bytes;
      struct stat st
      {};
      bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
      char buffer[65536];
      while (ok) {
        ssize_t const n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
      }
      // What was read must be on the disk before the picture is published under its name.
      if (ok && ::fsync(fd) != 0) ok = false;
      if (::close(fd) != 0) ok = false;
      if (!ok) return std::nullopt;
      return bytes;
    }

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

  void request_paint(TCanvas& canvas)
  {
    canvas.Update();
    repainted(canvas);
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

  std::string png_problem(std::string_view bytes)
  {
    static unsigned char const signature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    auto const* p = reinterpret_cast<unsigned char const*>(bytes.data());
    std::size_t const size = bytes.size();
    if (size < 8 || std::memcmp(p, signature, 8) != 0) return "no PNG signature";
    std::size_t at = 8;
    bool first = true;
    while (true) {
      if (size - at < 12) return "cut short after " + std::to_string(at) + " bytes (no IEND chunk)";
      std::uint32_t const length = big_endian(p + at);
      if (length > 0x7fffffffu || length > size - at - 12)
        return "cut short in a chunk at byte " + std::to_string(at);
      std::string const type{ reinterpret_cast<char const*>(p + at + 4), 4 };
      if (first && type != "IHDR") return "the first chunk is not IHDR";
      first = false;
      auto const crc = ::crc32(::crc32(0L, Z_NULL, 0), p + at + 4, static_cast<uInt>(length) + 4u);
      if (crc != big_endian(p + at + 8 + length))
        return "chunk " + type + " at byte " + std::to_string(at) + " is damaged (CRC)";
      at += 12 + std::size_t{ length };
      if (type == "IEND") return at == size ? std::string{} : "bytes after the IEND chunk";
    }
  }

  std::shared_ptr<std::string const> written_picture(std::string const& canvas_name)
  {
    std::lock_guard lock{ pictures_mutex };
    auto const found = pictures_written.find(picture_name(canvas_name));
    if (found == pictures_written.end()) return nullptr;
    return found->second;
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
    return save_canvases(folder, PictureSize{});
  }

  std::vector<std::filesystem::path> save_canvases(std::filesystem::path const& folder,
                                                   PictureSize size)
  {
    namespace fs = std::filesystem;
    std::vector<fs::path> written;
    auto* canvases = gROOT->GetListOfCanvases();
    if (!canvases || canvases->GetSize() == 0) return written;

    fs::path const partial = folder / ".partial";
    std::error_code ec;
    if (auto const problem = private_folder_problem(partial); !problem.empty()) {
      mf::LogError("CanvasSnapshot") << "cannot draw pictures in " << partial << ": " << problem;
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
      {
        // A canvas without a window is drawn at the picture's size, then given its own back.
        bool const windowless = !dynamic_cast<TRootCanvas*>(canvas->GetCanvasImp());
        UInt_t const width = canvas->GetWw(), height = canvas->GetWh();
        bool const resize = windowless && (width != size.width || height != size.height);
        if (resize) canvas->SetCanvasSize(size.width, size.height);
        canvas->Print(temporary.c_str(), "png");
        if (resize) canvas->SetCanvasSize(width, height);
      }
      // ROOT does not say whether its writes reached the disk (a full disk leaves a cut
      // picture): the picture is published only when it reads back whole.
      auto bytes = read_own_file(temporary);
      std::string const problem = bytes ? png_problem(*bytes) : std::string{ "not written" };
      if (!problem.empty()) {
        mf::LogError("CanvasSnapshot")
          << "could not write the picture of canvas \"" << canvas->GetName() << "\" to "
          << temporary << " (" << problem << "); " << target << " is left as it was";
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
      {
        std::lock_guard lock{ pictures_mutex };
        pictures_written[name] = std::make_shared<std::string const>(std::move(*bytes));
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
