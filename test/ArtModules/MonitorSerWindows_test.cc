// MonitorSer in real windows under Xvfb: the three canvases and their names, the 4 x 5 pads
// filled column by column with each channel's spectrum and cut spectrum (log scale, grid lines
// along the charge axis, fill colours 3 and 2), the occupancy canvas with its two histograms,
// windows that stay open when the window manager asks to close them, and the repaint in the
// events where a channel's spectrum reaches a multiple of the prescale.

#include "MonitorFixture.h"
#include "RawFragments.h"

#include "Data/V1495Fragment.hh"
#include "sim/PackWords.h"

#include <TH1F.h>
#include <TList.h>
#include <TObject.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

using namespace trevan::test;
using namespace trevan::test::monitors;

namespace {

  // A trigger record of the laser class with the given channels in the trigger.
  artdaq::Fragment laser_trigger(std::uint64_t pattern = 0)
  {
    std::vector<std::uint32_t> words(13, 0);
    words[1] = (zorv::V1495Fragment::laser & 0xFu) << 12;
    words[6] = static_cast<std::uint32_t>(pattern);
    words[7] = static_cast<std::uint32_t>(pattern >> 32) & 0xFFu;
    return zorv::sim::pack_words(words);
  }

  // 100 flat samples, trigger at sample 50: with the window below, charge window [60, 70).
  constexpr char const* window = "start_us: 0.04 stop_us: 0.08 ";
  std::vector<std::uint16_t> flat()
  {
    return std::vector<std::uint16_t>(100, 3800);
  }
  BoardSettings board(unsigned id)
  {
    return { .board_id = id, .post_trigger = 50 };
  }

  // Counts the repaints of the pad it is drawn in.
  class PaintCounter : public TObject
  {
  public:
    void Paint(Option_t*) override { ++paints; }
    int paints = 0;
  };

  // The pad that shows channel k on canvas k / 20.
  int channel_pad(int k)
  {
    int const j = k % 20;
    return (j % 5) * 4 + j / 5 + 1;
  }

  // The option an object was drawn with in a pad.
  char const* draw_option(TVirtualPad& pad, TObject const* object)
  {
    for (auto* link = pad.GetListOfPrimitives()->FirstLink(); link; link = link->Next())
      if (link->GetObject() == object) return link->GetOption();
    return nullptr;
  }

  class MonitorSerWindows : public MonitorWindows
  {
  protected:
    void event(std::map<int, std::vector<std::uint16_t>> const& channels, art::EventNumber_t n)
    {
      run_event(*m_,
                { { "daq", "V1495", { laser_trigger() } },
                  { "daq", "V1720", { digitizer_fragment(channels, board(0)) } } },
                1, n);
    }
    std::unique_ptr<art::ModuleBase> m_;
  };

} // namespace

TEST_F(MonitorSerWindows, CanvasesPadsAndSpectra)
{
  m_ = make_module("MonitorSer", std::string{ window } + "range: [ -200, 20, 110 ]", "ser");
  begin_run(*m_, 1);
  TCanvas* channels[2] = { find_canvas("ch0V1720"), find_canvas("ch1V1720") };
  TCanvas* occupancy = find_canvas("laser occupancy V1720");
  ASSERT_NE(channels[0], nullptr);
  ASSERT_NE(channels[1], nullptr);
  ASSERT_NE(occupancy, nullptr);

  for (TCanvas* c : { channels[0], channels[1], occupancy }) {
    EXPECT_STREQ(c->GetTitle(), "");
    EXPECT_NE(dynamic_cast<TRootCanvas*>(c->GetCanvasImp()), nullptr) << c->GetName();
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pad_count(*channels[i]), 20);
    for (int p = 1; p <= 20; ++p) {
      auto& cell = pad(*channels[i], p);
      EXPECT_EQ(cell.GetFillColor(), 0);
      // Grid lines along the charge axis only, on every channel pad.
      EXPECT_TRUE(cell.GetGridx()) << "canvas " << i << " pad " << p;
      EXPECT_FALSE(cell.GetGridy()) << "canvas " << i << " pad " << p;
      EXPECT_EQ(cell.GetLogy(), 1) << "canvas " << i << " pad " << p;
    }
  }
  // Channels 0-4 of a canvas in its first column (pads 1, 5, 9, 13, 17), 5-9 in the second...
  EXPECT_EQ(channel_pad(0), 1);
  EXPECT_EQ(channel_pad(4), 17);
  EXPECT_EQ(channel_pad(5), 2);
  EXPECT_EQ(channel_pad(19), 20);
  for (int k = 0; k < 40; ++k) {
    SCOPED_TRACE("channel " + std::to_string(k));
    auto& cell = pad(*channels[k / 20], channel_pad(k));
    auto const spectra = drawn<TH1F>(cell);
    ASSERT_EQ(spectra.size(), 2u);
    EXPECT_EQ(spectra[0]->GetName(), "Ser" + std::to_string(k) + "_V1720");
    EXPECT_EQ(spectra[0]->GetTitle(), "Title " + std::to_string(k));
    EXPECT_EQ(spectra[1]->GetName(), "CutSer" + std::to_string(k) + "_V1720");
    EXPECT_EQ(spectra[1]->GetTitle(), "Cut Ser " + std::to_string(k) + " V1720");
    EXPECT_EQ(spectra[0]->GetFillColor(), 3);
    EXPECT_EQ(spectra[1]->GetFillColor(), 2);
    EXPECT_STREQ(draw_option(cell, spectra[1]), "same");
    for (auto* h : spectra) {
      EXPECT_EQ(h->GetNbinsX(), 110);
      EXPECT_EQ(h->GetXaxis()->GetXmin(), -200);
      EXPECT_EQ(h->GetXaxis()->GetXmax(), 20);
    }
  }

  ASSERT_EQ(pad_count(*occupancy), 2);
  auto const top = drawn<TH1F>(pad(*occupancy, 1));
  auto const bottom = drawn<TH1F>(pad(*occupancy, 2));
  ASSERT_EQ(top.size(), 1u);
  ASSERT_EQ(bottom.size(), 1u);
  EXPECT_STREQ(top[0]->GetName(), "occupancy");
  EXPECT_STREQ(top[0]->GetTitle(), "Channel Occupancy in Laser");
  EXPECT_EQ(top[0]->GetNbinsX(), 42);
  EXPECT_STREQ(bottom[0]->GetName(), "multiplicity_");
  EXPECT_STREQ(bottom[0]->GetTitle(), "Majority Multiplicity in Laser");
  EXPECT_EQ(bottom[0]->GetNbinsX(), 21);

  // The same run number again keeps the windows.
  begin_run(*m_, 1);
  EXPECT_EQ(find_canvas("ch0V1720"), channels[0]);
}

// The crew's close button does not take a window away from the module, in both modes.
TEST_F(MonitorSerWindows, CloseRequestsLeaveTheWindowsOpen)
{
  struct Case
  {
    char const* config;
    std::vector<char const*> canvases;
  };
  for (auto const& c : { Case{ "", { "ch0V1720", "ch1V1720", "laser occupancy V1720" } },
                         Case{ "single_channel: 5", { "ch0V1720" } } }) {
    SCOPED_TRACE(c.config);
    m_ = make_module("MonitorSer", std::string{ window } + c.config, "ser");
    begin_run(*m_, 2);
    for (char const* name : c.canvases) {
      TCanvas* canvas = find_canvas(name);
      ASSERT_NE(canvas, nullptr) << name;
      EXPECT_TRUE(survives_close_request(*canvas)) << name;
      EXPECT_EQ(find_canvas(name), canvas) << name;
    }
    // The module still draws into them.
    event({ { 5, flat() } }, 1);
    m_.reset();
    for (char const* name : c.canvases)
      EXPECT_EQ(find_canvas(name), nullptr) << name << " outlived its module";
  }
}

// With prescale 3 the windows are repainted in the events in which a channel's spectrum
// reaches 3, 6, 9 ... entries: channel 0 has one entry per event, channel 1 joins in the
// third event, so the repaints come in events 3, 5, 6, 8 and 9.
TEST_F(MonitorSerWindows, RepaintWhenASpectrumReachesAMultipleOfThePrescale)
{
  m_ = make_module("MonitorSer", std::string{ window } + "prescale: 3", "ser");
  begin_run(*m_, 1);
  TCanvas* canvases[3] = { find_canvas("ch0V1720"), find_canvas("ch1V1720"),
                           find_canvas("laser occupancy V1720") };
  for (auto* c : canvases)
    ASSERT_NE(c, nullptr);
  // One counter in a pad of each canvas: pad 1 of the first, pad 20 of the second and the
  // multiplicity's pad of the occupancy canvas.
  PaintCounter counters[3];
  TVirtualPad* pads[3] = { &pad(*canvases[0], 1), &pad(*canvases[1], 20), &pad(*canvases[2], 2) };
  for (int i = 0; i < 3; ++i)
    pads[i]->GetListOfPrimitives()->Add(&counters[i]);

  std::vector<int> repainted;
  int before = 0;
  for (art::EventNumber_t e = 1; e <= 9; ++e) {
    if (e < 3)
      event({ { 0, flat() } }, e);
    else
      event({ { 0, flat() }, { 1, flat() } }, e);
    if (counters[0].paints != before) repainted.push_back(static_cast<int>(e));
    before = counters[0].paints;
    EXPECT_EQ(counters[1].paints, counters[0].paints) << "event " << e;
    EXPECT_EQ(counters[2].paints, counters[0].paints) << "event " << e;
  }
  EXPECT_EQ(repainted, (std::vector<int>{ 3, 5, 6, 8, 9 }));
  EXPECT_EQ(counters[0].paints, 5);

  for (int i = 0; i < 3; ++i)
    pads[i]->GetListOfPrimitives()->Remove(&counters[i]);
}
