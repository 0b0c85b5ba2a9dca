/*
 * Collects the histograms and graphs drawn on ROOT's open canvases, saves them as one ROOT file
 * per run, reads such files back and deletes old run folders. canvas_objects() walks a canvas and
 * gives its objects distinct names; LiveSource looks them up in the open canvases, and
 * write_archive() stores them with one directory per canvas. Archive::read() loads that layout
 * into memory, where find(), object() and histograms() answer from canvases_ after the file is
 * closed. Writer and lookups both pass names through safe_name(), so callers can ask by the names
 * used on screen. ROOT's current directory and message level are global, so guard objects restore
 * them.
 */
#include "Archive.h"

#include "cetlib_except/exception.h"

#include <TCanvas.h>
#include <TDirectory.h>
#include <TError.h>
#include <TFile.h>
#include <TGraph.h>
#include <TH1.h>
#include <TKey.h>
#include <TList.h>
#include <TNamed.h>
#include <TPad.h>
#include <TROOT.h>
#include <TSeqCollection.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <unistd.h>

namespace trevan::dataquality {

  namespace fs = std::filesystem;

  namespace {

    constexpr char const* category = "DataQuality";

    // Accepts histograms and graphs, except those whose name starts with overlay_prefix, so
    // overlays are neither looked up nor archived.
    bool wanted(TObject const* o)
    {
      if (!o) return false;
      if (!o->InheritsFrom(TH1::Class()) && !o->InheritsFrom(TGraph::Class())) return false;
      return std::string{ o->GetName() }.rfind(overlay_prefix, 0) != 0;
    }

    // Depth first, in drawing order. Each object is recorded with the innermost pad that holds it,
    // not with the canvas.
    void collect(TVirtualPad* pad, std::vector<CanvasObject>& out)
    {
      if (!pad) return;
      TList* list = pad->GetListOfPrimitives();
      if (!list) return;
      TIter next{ list };
      while (TObject* o = next()) {
        if (auto* sub = dynamic_cast<TPad*>(o)) {
          collect(sub, out);
          continue;
        }
        if (wanted(o)) out.push_back({ o->GetName(), o, pad });
      }
    }

    // The trigger monitor's rate histograms, all named "TriggerRate", told apart by their line
    // colours: 1 tpc, 2 tpc_high, 418 tpc_low, 4 pulser, 807 random, 617 laser, 434 external
    // (ROOT's black, red, green+2, blue, orange+7, magenta+1, cyan+2), or the plain indices
    // 1 to 7 in that order, as a monitor drawing in ROOT's first seven colours has them. (A
    // monitor that draws tpc_low in tpc's black too draws tpc first at the run's start and
    // tpc_low first once it has widened them, tpc_high leading.)
    void name_trigger_rates(std::vector<CanvasObject>& objects)
    {
      // These point into the caller's vector, so renaming through them changes the caller's
      // entries. Nothing may be added to or removed from that vector while they are in use.
      std::vector<CanvasObject*> rates;
      for (auto& o : objects)
        if (o.name == "TriggerRate" && o.object->InheritsFrom(TH1::Class())) rates.push_back(&o);
      if (rates.empty()) return;
      auto const colour = [](CanvasObject const* o) {
        return static_cast<TH1 const*>(o->object)->GetLineColor();
      };
      int const blacks = static_cast<int>(
        std::count_if(rates.begin(), rates.end(), [&](auto* o) { return colour(o) == 1; }));
      // Matters only when two rates are black: a first histogram that is not black means tpc_high
      // is leading, so tpc_low comes before tpc.
      bool const widened = colour(rates.front()) != 1;
      int ones = 0;
      static char const* const by_colour[] = { nullptr,  "tpc",    "tpc_high", "tpc_low",
                                               "pulser", "random", "laser",    "external" };
      static constexpr int shaded[][2] = { { 418, 3 }, { 807, 5 }, { 617, 6 }, { 434, 7 } };
      for (auto* o : rates) {
        int c = colour(o);
        // Turns a ROOT shade into its plain index, so 418 becomes 3 and ends up as
        // TriggerRate_tpc_low. A colour outside the table and outside 1 to 7 leaves the name as it
        // was.
        for (auto const& [shade, plain] : shaded)
          if (c == shade) c = plain;
        // With colours 1, 2, 1 widened is false, so the first black is tpc and the second tpc_low.
        // With 2, 1, 1 widened is true and the two swap. A single black takes the branch below and
        // is tpc.
        if (c == 1 && blacks > 1)
          o->name = (ones++ == 0) == widened ? "TriggerRate_tpc_low" : "TriggerRate_tpc";
        else if (c >= 1 && c <= 7)
          o->name = std::string{ "TriggerRate_" } + by_colour[c];
      }
    }

    // In ROOT '/' separates directories in a path and ';' introduces a cycle number, so a name
    // holding either could not be fetched again as one key. Applying this twice gives the same
    // result as once: "a/b;1" becomes "a_b_1" and stays so.
    std::string safe_name(std::string name)
    {
      if (name.empty()) name = "_";
      for (char& c : name)
        if (c == '/' || c == ';' || c == '\0') c = '_';
      return name;
    }

    class QuietRoot
    {
    public:
      explicit QuietRoot(int level = kError)
        : level_{ gErrorIgnoreLevel }
      {
        // The maximum means that a guard can only make ROOT quieter, never undo a stricter level
        // already set.
        gErrorIgnoreLevel = std::max(level_, level);
      }
      ~QuietRoot() { gErrorIgnoreLevel = level_; }
      QuietRoot(QuietRoot const&) = delete;
      QuietRoot& operator=(QuietRoot const&) = delete;

    private:
      int level_;
    };

    // Keeps ROOT's current directory where it was.
    class KeepDirectory
    {
    public:
      KeepDirectory()
        : dir_{ gDirectory }
      {
      }
      ~KeepDirectory()
      {
        if (dir_) dir_->cd();
      }
      KeepDirectory(KeepDirectory const&) = delete;
      KeepDirectory& operator=(KeepDirectory const&) = delete;

    private:
      TDirectory* dir_;
    };

  } // namespace

  std::vector<CanvasObject> canvas_objects(TCanvas& canvas)
  {
    std::vector<CanvasObject> out;
    collect(&canvas, out);
    // Must come before the numbering below, which would otherwise turn the equal names into
    // TriggerRate_2 and so on, and the colours would no longer be matched.
    if (std::string{ canvas.GetName() } == "TriggerRate") name_trigger_rates(out);
    std::map<std::string, int> seen;
    for (auto& o : out) {
      // The first object keeps its name and later ones get a number: three called "h" become "h",
      // "h_2" and "h_3". The numbers follow drawing order.
      int const n = ++seen[o.name];
      if (n > 1) o.name += "_" + std::to_string(n);
    }
    return out;
  }

  std::vector<TCanvas*> open_canvases()
  {
    std::vector<TCanvas*> out;
    if (auto* canvases = gROOT->GetListOfCanvases()) {
      TIter next{ canvases };
      while (auto* o = next())
        if (auto* c = dynamic_cast<TCanvas*>(o)) out.push_back(c);
    }
    return out;
  }

  // Rebuilds the object list on each call, so it follows what is drawn now. The histogram still
  // belongs to ROOT and the pointer is good only while it exists. A graph of that name gives null.
  TH1 const* LiveSource::find(std::string const& canvas, std::string const& name) const
  {
    for (auto* c : open_canvases()) {
      if (canvas != c->GetName()) continue;
      for (auto const& o : canvas_objects(*c))
        if (o.name == name) return dynamic_cast<TH1 const*>(o.object);
    }
    return nullptr;
  }

  std::vector<TH1 const*> LiveSource::histograms(std::string const& canvas) const
  {
    std::vector<TH1 const*> out;
    for (auto* c : open_canvases()) {
      if (canvas != c->GetName()) continue;
      for (auto const& o : canvas_objects(*c))
        if (auto* h = dynamic_cast<TH1 const*>(o.object)) out.push_back(h);
    }
    return out;
  }

  Archive Archive::read(fs::path const& file, std::string const& what)
  {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
      throw cet::exception(category) << what << ": " << file << " does not exist";
    // The guards are declared before the file so that they are destroyed after it: the file closes
    // while ROOT is still quiet, and the current directory is restored last.
    KeepDirectory keep;
    QuietRoot quiet{ kFatal };
    std::unique_ptr<TFile> f{ TFile::Open(file.c_str(), "READ") };
    if (!f || f->IsZombie())
      throw cet::exception(category) << what << ": " << file << " is not a ROOT file";
    auto* marker = dynamic_cast<TNamed*>(f->Get(archive_marker));
    if (!marker)
      throw cet::exception(category)
        << what << ": " << file << " is not a monitors archive (it carries no " << archive_marker
        << ")";
    Archive a;
    a.file_ = file;
    std::string const title = marker->GetTitle();
    // The title "run 1234" gives run 1234 from the text after its fourth character. A title
    // without that prefix or without a readable number does not reject the file.
    if (title.rfind("run ", 0) == 0) {
      try {
        a.run_ = static_cast<std::uint32_t>(std::stoul(title.substr(4)));
      } catch (std::exception const&) {
        a.run_ = 0;
      }
    }
    // A TNamed fetched from a file belongs to the caller, unlike the directories fetched below,
    // which the file owns.
    delete marker;

    TIter next_dir{ f->GetListOfKeys() };
    std::set<std::string> dirs_seen;
    while (auto* key = static_cast<TKey*>(next_dir())) {
      std::string const canvas = key->GetName();
      // The marker and other top-level keys that are not directories are passed over here. The
      // name is recorded only for a directory, because the insert runs after the class check.
      if (std::string{ key->GetClassName() } != "TDirectoryFile" ||
          !dirs_seen.insert(canvas).second)
        continue;
      auto* dir = dynamic_cast<TDirectory*>(f->Get(canvas.c_str()));
      if (!dir) continue;
      // Creates the entry even when the directory turns out to be empty, so a canvas without
      // objects is still known to the archive.
      auto& objects = a.canvases_[canvas];
      std::set<std::string> seen;
      TIter next{ dir->GetListOfKeys() };
      while (auto* k = static_cast<TKey*>(next())) {
        std::string const name = k->GetName();
        if (!seen.insert(name).second) continue; // an older cycle
        TObject* o = k->ReadObj();
        if (!o) continue;
        // A histogram read from a file is owned by its directory and would be deleted when the
        // file closes. Detaching it leaves the shared_ptr below as its only owner.
        if (auto* h = dynamic_cast<TH1*>(o)) h->SetDirectory(nullptr);
        objects.emplace_back(name, std::shared_ptr<TObject>{ o });
      }
    }
    return a;
  }

  // The pointer stays owned by the archive. Null means that either the canvas or the object is not
  // there.
  TObject const* Archive::object(std::string const& canvas, std::string const& name) const
  {
    auto it = canvases_.find(safe_name(canvas));
    if (it == canvases_.end()) return nullptr;
    for (auto const& [n, o] : it->second)
      if (n == safe_name(name)) return o.get();
    return nullptr;
  }

  TH1 const* Archive::find(std::string const& canvas, std::string const& name) const
  {
    return dynamic_cast<TH1 const*>(object(canvas, name));
  }

  std::vector<TH1 const*> Archive::histograms(std::string const& canvas) const
  {
    std::vector<TH1 const*> out;
    auto it = canvases_.find(safe_name(canvas));
    if (it == canvases_.end()) return out;
    for (auto const& [n, o] : it->second)
      if (auto* h = dynamic_cast<TH1 const*>(o.get())) out.push_back(h);
    return out;
  }

  fs::path run_folder(fs::path const& folder, std::uint32_t run)
  {
    return folder / ("run" + std::to_string(run));
  }

  fs::path write_archive(fs::path const& folder, std::uint32_t run)
  {
    fs::path const dir = run_folder(folder, run);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      throw cet::exception(category)
        << "cannot create the archive folder " << dir << ": " << ec.message();
    fs::path const target = dir / "monitors.root";
    // It lies in the same folder as the target, so the final rename stays within one file system
    // and replaces an earlier archive in one step. The process id keeps two writers from sharing a
    // temporary file.
    fs::path const temporary = dir / (".monitors.root." + std::to_string(::getpid()) + ".partial");
    fs::remove(temporary, ec);
    {
      KeepDirectory keep;
      // One above kWarning hides ROOT's warnings but still lets its errors through, whereas read()
      // silences those as well and throws its own message.
      QuietRoot quiet{ kWarning + 1 };
      std::unique_ptr<TFile> f{ TFile::Open(temporary.c_str(), "RECREATE") };
      if (!f || f->IsZombie()) {
        fs::remove(temporary, ec);
        throw cet::exception(category) << "cannot write the archive " << temporary;
      }
      TNamed marker{ archive_marker, ("run " + std::to_string(run)).c_str() };
      f->WriteTObject(&marker, archive_marker);
      std::set<std::string> canvases_written;
      for (auto* canvas : open_canvases()) {
        std::string const cname = safe_name(canvas->GetName());
        // Of several canvases with the same safe name, such as "a/b" and "a_b", only the first is
        // written.
        if (!canvases_written.insert(cname).second) continue;
        TDirectory* d = f->mkdir(cname.c_str());
        if (!d) continue;
        for (auto const& o : canvas_objects(*canvas))
          d->WriteTObject(o.object, safe_name(o.name).c_str());
      }
      // Tested before Close(), while the file object still carries its error bit, but acted on
      // after it, so that the temporary file is closed when it is removed.
      bool const ok = f->Write() >= 0 && !f->TestBit(TFile::kWriteError);
      f->Close();
      if (!ok) {
        fs::remove(temporary, ec);
        throw cet::exception(category) << "could not write the archive " << temporary;
      }
    }
    fs::rename(temporary, target, ec);
    if (ec) {
      fs::remove(temporary, ec);
      throw cet::exception(category) << "could not move the archive into place as " << target;
    }
    return target;
  }

  // Deletes the lowest run numbers first until both limits are met, and returns the folders that
  // were removed. A limit of 0 is switched off, and runs listed in keep are never deleted.
  std::vector<fs::path> apply_retention(fs::path const& folder, std::size_t keep_runs,
                                        std::uintmax_t keep_bytes,
                                        std::vector<std::uint32_t> const& keep)
  {
    std::vector<fs::path> removed;
    if (keep_runs == 0 && keep_bytes == 0) return removed;
    struct RunDir
    {
      std::uint32_t run;
      fs::path path;
      std::uintmax_t bytes;
    };
    std::vector<RunDir> runs;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator{ folder, ec }) {
      std::string const name = entry.path().filename().string();
      // Accepts "run" followed by one to ten digits and nothing else, so "run12" counts while
      // "run" and "run12a" are left alone. The length limit also keeps stoull from overflowing.
      if (!entry.is_directory(ec) || name.size() < 4 || name.rfind("run", 0) != 0 ||
          name.find_first_not_of("0123456789", 3) != std::string::npos || name.size() > 13)
        continue;
      RunDir r{ static_cast<std::uint32_t>(std::stoull(name.substr(3))), entry.path(), 0 };
      for (auto const& f : fs::recursive_directory_iterator{ entry.path(), ec })
        if (f.is_regular_file(ec)) r.bytes += f.file_size(ec);
      runs.push_back(std::move(r));
    }
    std::sort(runs.begin(), runs.end(),
              [](RunDir const& a, RunDir const& b) { return a.run < b.run; });
    std::uintmax_t total = 0;
    for (auto const& r : runs)
      total += r.bytes;
    std::size_t count = runs.size();
    // With keep_runs 2, runs 5 to 8 and run 5 in keep, run 5 is skipped, 6 and 7 are removed, and
    // the loop stops at 8 with two runs left. Protected runs still count towards both limits, so
    // they can push out newer ones.
    for (auto const& r : runs) {
      bool const too_many = keep_runs > 0 && count > keep_runs;
      bool const too_big = keep_bytes > 0 && total > keep_bytes;
      if (!too_many && !too_big) break;
      if (std::find(keep.begin(), keep.end(), r.run) != keep.end()) continue;
      fs::remove_all(r.path, ec);
      // A folder that could not be removed completely stays in count and total, so the next run is
      // considered in its place.
      if (ec) continue;
      removed.push_back(r.path);
      --count;
      total -= r.bytes;
    }
    return removed;
  }

}
