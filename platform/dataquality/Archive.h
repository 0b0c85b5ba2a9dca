#ifndef trevan_dataquality_Archive_h
#define trevan_dataquality_Archive_h

// The monitors' histograms and graphs as found through their canvases, and the per-run archive
// that keeps them: <folder>/run<N>/monitors.root, one directory per canvas (named after it),
// each object under its own name. A canvas showing several objects of one name keeps the first
// under it and the others as <name>_2, <name>_3, ...; the trigger-rate canvas ("TriggerRate")
// names its rate histograms after their trigger class (TriggerRate_tpc, TriggerRate_laser, ...)
// as their colours and drawing order tell. Objects the data-quality service draws itself (the
// reference overlays, named "dq_reference_...") are never part of it.

#include "Checks.h"

#include <TObject.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class TCanvas;
class TH1;
class TPad;
class TVirtualPad;

namespace trevan::dataquality {

  inline constexpr char const* overlay_prefix = "dq_reference_";
  // The marker object every archive carries (its title: "run <N>").
  inline constexpr char const* archive_marker = "trevan_monitors_archive";

  // One object of a canvas under its archive name, with the pad that shows it.
  struct CanvasObject
  {
    std::string name;
    TObject* object = nullptr;
    TVirtualPad* pad = nullptr;
  };

  // The histograms (TH1, TH2) and graphs of a canvas and its pads, named as above.
  std::vector<CanvasObject> canvas_objects(TCanvas& canvas);

  // The open canvases by name.
  std::vector<TCanvas*> open_canvases();

  // Histograms of the live canvases. Looks the canvases up at every call, so it never holds
  // an object a monitor has replaced.
  class LiveSource : public Source
  {
  public:
    TH1 const* find(std::string const& canvas, std::string const& name) const override;
    std::vector<TH1 const*> histograms(std::string const& canvas) const override;
  };

  // An archive read into memory.
  class Archive : public Source
  {
  public:
    // Throws cet::exception (category "DataQuality") when the file cannot be read or is not a
    // monitors archive; `what` names the setting for the message.
    static Archive read(std::filesystem::path const& file, std::string const& what);

    TH1 const* find(std::string const& canvas, std::string const& name) const override;
    std::vector<TH1 const*> histograms(std::string const& canvas) const override;
    TObject const* object(std::string const& canvas, std::string const& name) const;

    std::uint32_t run() const { return run_; }
    std::filesystem::path const& file() const { return file_; }

  private:
    std::filesystem::path file_;
    std::uint32_t run_ = 0;
    std::map<std::string, std::vector<std::pair<std::string, std::shared_ptr<TObject>>>> canvases_;
  };

  // The folder of run N's archive: <folder>/run<N>.
  std::filesystem::path run_folder(std::filesystem::path const& folder, std::uint32_t run);

  // Writes every open canvas's objects into <run folder>/monitors.root, under a temporary name
  // renamed into place when complete. Returns the file; throws cet::exception "DataQuality"
  // when it cannot be written (nothing half-written is left behind).
  std::filesystem::path write_archive(std::filesystem::path const& folder, std::uint32_t run);

  // Removes the oldest run folders (by run number) while more than keep_runs are kept (0: no
  // limit) or they take more than keep_bytes (0: no limit). Never removes the runs in `keep`.
  // Returns the folders removed.
  std::vector<std::filesystem::path> apply_retention(std::filesystem::path const& folder,
                                                     std::size_t keep_runs,
                                                     std::uintmax_t keep_bytes,
                                                     std::vector<std::uint32_t> const& keep);

}

#endif
