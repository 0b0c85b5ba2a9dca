#ifndef zorv_ArtModules_MonitorDisplay_hh
#define zorv_ArtModules_MonitorDisplay_hh

// What every live monitor shares: canvases made the way the shift crew's windows are made,
// histograms the module owns alone, the repaint, the parameter checks every monitor applies,
// and the normal-channel flags of calib.pmt_geometry.
//
// Window convention: a canvas has an empty title and form 1; when ROOT has a display, its window
// ignores the window manager's close request (the module still draws into it). In batch mode
// (no display) there is no window, and everything else is the same. Modules using this header
// are built with trevan_module(... ROOT), which links the display library (platform/display):
// the job then handles window events while idle and can save snapshots (CanvasSnapshot). Multi-pad
// canvases are divided with margins 0.01 and pad colour 0; a repaint is Modified followed by
// Update.

#include "ArtModules/OnlineEvent.hh"
#include "display/Display.h"
#include "quellarcore/ArtServices/DBInterface.h"

#include "art/Framework/Services/Registry/ServiceHandle.h"
#include "artdaq-core/Data/Fragment.hh"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"
#include "messagefacility/MessageLogger/MessageLogger.h"

#include <TAxis.h>
#include <TCanvas.h>
#include <TDirectory.h>
#include <TH1.h>
#include <TLegend.h>
#include <TList.h>
#include <TPaveStats.h>
#include <TROOT.h>
#include <TRootCanvas.h>
#include <TStyle.h>
#include <TVirtualPad.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorv::monitor {

  using Online::logical_channels;

  // A canvas of the live-window convention. With a display its window ignores close requests.
  // ROOT's mode (windows or batch) is settled before the first canvas (platform/display).
  inline std::unique_ptr<TCanvas> make_canvas(char const* name)
  {
    trevan::display::prepare();
    auto canvas = std::make_unique<TCanvas>(name, "", 1);
    if (auto* window = dynamic_cast<TRootCanvas*>(canvas->GetCanvasImp())) window->DontCallClose();
    return canvas;
  }

  // Lets go of a canvas that ROOT has already deleted: ROOT deletes an existing canvas when
  // another one with the same name is made (a second monitor instance for the same board type),
  // and deleting it again would crash. Call before resetting or destroying the owner.
  inline void forget_if_deleted(std::unique_ptr<TCanvas>& canvas)
  {
    if (canvas && !gROOT->GetListOfCanvases()->FindObject(canvas.get())) (void)canvas.release();
  }

  // Divides a canvas into nx x ny pads with the convention's margins and pad colour.
  inline void divide(TCanvas& canvas, int nx, int ny)
  {
    canvas.Divide(nx, ny, 0.01, 0.01, 0);
  }

  // Every repaint of a monitor goes through these helpers: the changed pads are marked and the
  // display paints the canvas and tells the job (snapshots, the web view's cache) of it.
  inline void repaint(TVirtualPad& pad)
  {
    pad.Modified();
    if (auto* canvas = pad.GetCanvas()) trevan::display::request_paint(*canvas);
  }

  // Repaints a canvas whose changed pads the module has marked itself.
  inline void repaint_marked(TCanvas& canvas)
  {
    trevan::display::request_paint(canvas);
  }

  // Axis titles (with their units) of a histogram or graph, so that a newcomer on shift reads
  // what a plot shows; the histograms' own names and titles stay as they are.
  template<class P>
  void axis_titles(P& plot, char const* x, char const* y)
  {
    plot.GetXaxis()->SetTitle(x);
    plot.GetYaxis()->SetTitle(y);
    plot.GetXaxis()->CenterTitle();
    plot.GetYaxis()->CenterTitle();
  }

  // The statistics box of a histogram in a pad of `rows` rows, as tall as its lines need to be
  // read: ROOT's box is a fixed share of the pad's height, which leaves its text a few pixels
  // high in a canvas of three or more rows. The box is made here, at the style's place and
  // with its contents; ROOT fills it in at each paint as it fills its own.
  inline void readable_stats(TH1& hist, int rows, double f)
  {
    if (rows < 3 || hist.TestBit(TH1::kNoStats)) return;
    auto* functions = hist.GetListOfFunctions();
    if (!functions || functions->FindObject("stats")) return;
    double const x2 = gStyle->GetStatX(), y2 = gStyle->GetStatY();
    double const height = std::min(gStyle->GetStatH() * f, 0.45);
    auto* stats = new TPaveStats(x2 - gStyle->GetStatW(), y2 - height, x2, y2, "brNDC");
    stats->SetName("stats");
    stats->SetParent(&hist);
    stats->SetBorderSize(gStyle->GetStatBorderSize());
    stats->SetFillColor(gStyle->GetStatColor());
    stats->SetFillStyle(gStyle->GetStatStyle());
    stats->SetTextFont(gStyle->GetStatFont());
    stats->SetTextColor(gStyle->GetStatTextColor());
    stats->SetOptStat(gStyle->GetOptStat());
    stats->SetOptFit(gStyle->GetOptFit());
    functions->Add(stats);
  }

  // ROOT sizes text relative to its pad: in a pad that is one of `rows` rows of its canvas the
  // labels and axis titles are made larger, and the pad's margins hold them; so is a
  // histogram's statistics box.
  template<class P>
  void readable_in_rows(P& plot, TVirtualPad& pad, int rows)
  {
    double const f = rows <= 1 ? 1.0 : std::min(1.0 + 0.3 * (rows - 1), 2.0);
    if constexpr (std::is_base_of_v<TH1, P>) readable_stats(plot, rows, f);
    for (TAxis* axis : { plot.GetXaxis(), plot.GetYaxis() }) {
      axis->SetLabelSize(static_cast<float>(0.035 * f));
      axis->SetTitleSize(static_cast<float>(0.04 * f));
    }
    plot.GetXaxis()->SetTitleOffset(1.0f);
    // Text height goes with the pad's height, margins with its width: a wide pad needs a
    // narrower left margin for the same labels and title.
    double const width = pad.GetWNDC() * std::max(pad.GetWw(), 1u);
    double const height = pad.GetHNDC() * std::max(pad.GetWh(), 1u);
    double const narrowing = height > 0 ? (4.0 / 3) * height / width : 1.0;
    double const labels = 0.075 * f * narrowing, title = 0.05 * f * narrowing;
    pad.SetBottomMargin(std::min(0.1 * f + 0.02, 0.3));
    pad.SetLeftMargin(std::clamp(labels + title + 0.02, 0.06, 0.3));
    plot.GetYaxis()->SetTitleOffset(static_cast<float>((labels + 0.5 * title) / (1.6 * 0.04 * f)));
  }

  // A legend the module owns: no border, transparent, in pad coordinates (0 to 1).
  inline std::unique_ptr<TLegend> make_legend(double x1, double y1, double x2, double y2)
  {
    auto legend = std::make_unique<TLegend>(x1, y1, x2, y2);
    legend->SetBorderSize(0);
    legend->SetFillStyle(0);
    return legend;
  }

  // A histogram (or graph) that belongs to the module alone: it is attached to no ROOT
  // directory, so an output file open at the time neither adopts it nor deletes it on close.
  template<class H, class... Args>
  std::unique_ptr<H> book(Args&&... args)
  {
    TDirectory::TContext no_directory{ nullptr };
    auto object = std::make_unique<H>(std::forward<Args>(args)...);
    if constexpr (std::is_base_of_v<TH1, H>) object->SetDirectory(nullptr);
    return object;
  }

  // The display refresh divisor: at least 1; anything else fails construction naming it.
  inline int checked_prescale(fhicl::ParameterSet const& ps, char const* category, int fallback)
  {
    auto const prescale = ps.get<int>("prescale", fallback);
    if (prescale < 1)
      throw cet::exception(category) << "prescale must be at least 1, got " << prescale;
    return prescale;
  }

  // A spectrum binning: empty, (low, high) or (low, high, bins); one element alone is refused.
  inline std::vector<float> checked_range(fhicl::ParameterSet const& ps, char const* category)
  {
    auto range = ps.get<std::vector<float>>("range", {});
    if (range.size() == 1)
      throw cet::exception(category)
        << "range must be empty or hold a low edge, a high edge and an optional bin count, "
           "got one value";
    return range;
  }

  // Channels 0-37 normal, 38 and 39 not: the flags when the database cannot tell.
  inline std::vector<bool> default_normal_channels()
  {
    std::vector<bool> normals(logical_channels, true);
    normals[38] = normals[39] = false;
    return normals;
  }

  // The normal-channel flags of the latest calib.pmt_geometry row: a channel is normal when its
  // "r" is not negative. Always 40 flags; channels the row does not cover keep their default.
  // A database failure is logged under category ("cannot read db, proceeding with default: ")
  // and gives the default flags.
  inline std::vector<bool> normal_channels(char const* category)
  {
    auto normals = default_normal_channels();
    try {
      art::ServiceHandle<DBInterface> db;
      auto const row = db->latest("calib.pmt_geometry", "");
      auto const n = row.cell_elements("r", 0);
      std::vector<bool> read(normals);
      for (std::size_t i = 0; i < n && i < read.size(); ++i)
        read[i] = row.get<float>("r", 0, i) >= 0;
      normals = std::move(read);
    } catch (std::exception const& e) {
      mf::LogError(category) << "cannot read db, proceeding with default: " << e.what();
    }
    return normals;
  }

  // A fragment's metadata record M, or nullptr when the fragment has none or its metadata area
  // is too small for the record (a damaged fragment): monitors skip such fragments, never throw.
  template<class M>
  M const* metadata_of(artdaq::Fragment const& fragment)
  {
    if (!fragment.hasMetadata() ||
        fragment.sizeOfMetadata() * sizeof(artdaq::Fragment::RawDataType) < sizeof(M))
      return nullptr;
    return fragment.metadata<M>();
  }

  // Repaints pads 1 .. pads of a divided canvas, then the canvas.
  inline void repaint_pads(TCanvas& canvas, int pads)
  {
    for (int i = 1; i <= pads; ++i)
      if (auto* pad = canvas.GetPad(i)) pad->Modified();
    trevan::display::request_paint(canvas);
  }

} // namespace zorv::monitor

#endif
