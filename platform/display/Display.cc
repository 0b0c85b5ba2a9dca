#include "Display.h"

#include "art/Framework/Principal/Run.h"
#include "art/Framework/Services/Registry/ActivityRegistry.h"
#include "art/Framework/Services/Registry/ServiceMacros.h"
#include "cetlib_except/exception.h"
#include "messagefacility/MessageLogger/MessageLogger.h"

#include <TApplication.h>
#include <TCanvas.h>
#include <TDirectory.h>
#include <TError.h>
#include <TGraph.h>
#include <TH1.h>
#include <TList.h>
#include <TROOT.h>
#include <TRootCanvas.h>
#include <TSeqCollection.h>
#include <TSystem.h>
#include <TVirtualPad.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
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
#include <vector>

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

    std::mutex board_mutex;
    std::shared_ptr<std::string const> board;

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

  namespace {

    using steady = std::chrono::steady_clock;

    // Painting state, event thread only.
    struct Painting
    {
      steady::duration interval{}; // 0: paint at every request
      double rate = 0;
      steady::time_point last{};
      std::vector<TCanvas*> marked;
      // The decimated stand-ins of long graphs, by pad, reused from paint to paint.
      std::map<TVirtualPad const*, std::vector<std::unique_ptr<TGraph>>> stand_ins;
    };
    Painting& painting()
    {
      static Painting p;
      return p;
    }

    constexpr int long_graph_points = 10000;
    constexpr double columns_across_canvas = 2000;

    bool is_open(TCanvas const* canvas)
    {
      auto* canvases = gROOT->GetListOfCanvases();
      return canvases && canvases->FindObject(canvas);
    }

    // The minimum and the maximum of each column of a long graph, in the order they occur, with
    // the graph's first and last points, so that the axis' extent is the same.
    void envelope(TGraph const& source, int columns, TGraph& out)
    {
      int const n = source.GetN();
      double const* x = source.GetX();
      double const* y = source.GetY();
      out.Set(0);
      int k = 0;
      out.SetPoint(k++, x[0], y[0]);
      for (int c = 0; c < columns; ++c) {
        int const begin = static_cast<int>(static_cast<long long>(c) * n / columns);
        int const end = static_cast<int>(static_cast<long long>(c + 1) * n / columns);
        if (begin >= end) continue;
        int lo = begin, hi = begin;
        for (int i = begin + 1; i < end; ++i) {
          if (y[i] < y[lo]) lo = i;
          if (y[i] > y[hi]) hi = i;
        }
        double const xc = x[begin];
        int const first = std::min(lo, hi), second = std::max(lo, hi);
        out.SetPoint(k++, xc, y[first]);
        if (second != first) out.SetPoint(k++, xc, y[second]);
      }
      out.SetPoint(k, x[n - 1], y[n - 1]);
    }

    // The stand-in shows what the source shows: its title, line, axes and ranges.
    void dress_like(TGraph& source, TGraph& stand_in)
    {
      stand_in.SetName(source.GetName());
      stand_in.SetTitle(source.GetTitle());
      source.TAttLine::Copy(stand_in);
      source.TAttFill::Copy(stand_in);
      source.TAttMarker::Copy(stand_in);
      TH1* const from = source.GetHistogram();
      TH1* const to = stand_in.GetHistogram();
      if (!from || !to) return;
      from->GetXaxis()->Copy(*to->GetXaxis());
      from->GetYaxis()->Copy(*to->GetYaxis());
      to->SetMinimum(from->GetMinimumStored());
      to->SetMaximum(from->GetMaximumStored());
      to->SetTitle(from->GetTitle());
    }

    // Swaps the long graphs of a pad (and its sub-pads) for their decimated stand-ins.
    void decimate_long_graphs(TVirtualPad& pad, double canvas_pixels)
    {
      auto* primitives = pad.GetListOfPrimitives();
      if (!primitives) return;
      auto& stand_ins = painting().stand_ins[&pad];
      std::size_t used = 0;
      for (auto* link = primitives->FirstLink(); link; link = link->Next()) {
        TObject* object = link->GetObject();
        if (auto* sub = dynamic_cast<TVirtualPad*>(object)) {
          decimate_long_graphs(*sub, canvas_pixels);
          continue;
        }
        if (!object || object->IsA() != TGraph::Class()) continue;
        auto* graph = static_cast<TGraph*>(object);
        int const columns =
          std::max(100, static_cast<int>(columns_across_canvas * pad.GetAbsWNDC()));
        if (graph->GetN() <= std::max(long_graph_points, 4 * columns) || pad.GetLogx()) continue;
        if (used == stand_ins.size()) {
          TDirectory::TContext no_directory{ nullptr };
          stand_ins.push_back(std::make_unique<TGraph>());
        }
        TGraph& stand_in = *stand_ins[used++];
        envelope(*graph, columns, stand_in);
        dress_like(*graph, stand_in);
        link->SetObject(&stand_in);
      }
      (void)canvas_pixels;
    }

    void paint(TCanvas& canvas)
    {
      decimate_long_graphs(canvas, columns_across_canvas);
      canvas.Update();
      repainted(canvas);
    }

  } // namespace

  void set_max_paints_per_s(double rate)
  {
    auto& p = painting();
    p.rate = rate > 0 ? rate : 0;
    p.interval =
      p.rate > 0
        ? std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(1.0 / p.rate))
        : steady::duration{};
  }

  double max_paints_per_s()
  {
    return painting().rate;
  }

  void paint_pending()
  {
    auto& p = painting();
    p.last = steady::now();
    auto marked = std::move(p.marked);
    p.marked.clear();
    for (auto* canvas : marked)
      if (is_open(canvas)) paint(*canvas);
  }

  std::shared_ptr<std::string const> quality_board()
  {
    std::lock_guard lock{ board_mutex };
    return board;
  }

  void set_quality_board(std::string html)
  {
    auto next = std::make_shared<std::string const>(std::move(html));
    std::lock_guard lock{ board_mutex };
    board = std::move(next);
  }

  void request_paint(TCanvas& canvas)
  {
    auto& p = painting();
    if (p.interval == steady::duration{}) {
      paint(canvas);
      return;
    }
    if (std::find(p.marked.begin(), p.marked.end(), &canvas) == p.marked.end())
      p.marked.push_back(&canvas);
    if (steady::now() - p.last >= p.interval) paint_pending();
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
    // The pictures show every repaint asked for so far.
    paint_pending();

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

  RootDisplay::RootDisplay(fhicl::ParameterSet const& ps, art::ActivityRegistry& registry)
    : min_period_{ 10 }
  {
    double const rate = ps.get<double>("max_paints_per_s", 2.);
    if (!std::isfinite(rate) || rate < 0 || rate > 1000)
      throw cet::exception("RootDisplay")
        << "max_paints_per_s must be 0 (a paint at every repaint) or a rate up to 1000 per "
           "second, got "
        << rate;
    set_max_paints_per_s(rate);
    prepare();
    registry.sIdle.watch(this, &RootDisplay::idle_);
    registry.sPostEndRun.watch([this](art::Run const&) { run_ended_(); });
  }

  void RootDisplay::run_ended_()
  {
    paint_pending();
  }

  void RootDisplay::idle_()
  {
    auto& p = painting();
    if (!p.marked.empty() && steady::now() - p.last >= p.interval) paint_pending();
    if (batch()) return;
    auto const now = std::chrono::steady_clock::now();
    if (now - last_ < min_period_) return;
    last_ = now;
    process_window_events();
  }

}
