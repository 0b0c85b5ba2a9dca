// MonitorTDCs on hand-made V1190 fragments, in real windows under Xvfb: the two canvases and
// their histograms, event sizes and occupancies, hit times and coincidences of busy events,
// the coincidence-window edges, damaged or unexpected fragments and the run boundaries.

#include "MonitorFixture.h"

#include "Data/V1190Fragment.hh"
#include "sim/PackWords.h"

#include <TAxis.h>
#include <TH1I.h>
#include <TLegend.h>
#include <TStyle.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using namespace trevan::test;
using namespace trevan::test::monitors;
using Word = zorv::V1190Fragment::Word;

namespace {

  struct Hit
  {
    int channel = 0;
    double time_us = 0; // relative to the trigger
    bool trailing = false;
  };

  struct Gate
  {
    std::uint16_t resolution_ps = 100;
    std::uint32_t gate_ns = 50000;
    std::int32_t pre_trigger_ns = -25000;
  };

  std::uint32_t type_bits(unsigned type)
  {
    return type << 27;
  }

  // A board's output buffer: global header with the address, the hits, global trailer; padded
  // with a filler word.
  artdaq::Fragment tdc(unsigned geo, std::vector<Hit> const& hits, bool metadata = true,
                       Gate const& gate = {})
  {
    std::vector<std::uint32_t> words{ type_bits(Word::global_header) | geo };
    for (auto const& h : hits) {
      auto const ticks = static_cast<std::uint32_t>(
        std::lround((h.time_us * 1000 - gate.pre_trigger_ns) * 1000 / gate.resolution_ps));
      words.push_back(type_bits(Word::measurement_w) | std::uint32_t{ h.trailing } << 26 |
                      static_cast<std::uint32_t>(h.channel) << 19 | ticks);
    }
    words.push_back(type_bits(Word::trailer) | geo);
    artdaq::Fragment f;
    if (metadata) {
      zorv::V1190Fragment::metadata md{};
      md.resolution_ps = gate.resolution_ps;
      md.gate_ns = gate.gate_ns;
      md.pre_trigger_ns = gate.pre_trigger_ns;
      f.setMetadata(md);
    }
    zorv::sim::pack_words(f, words, type_bits(Word::filler));
    return f;
  }

  std::vector<Hit> hits_at(int n, double time_us, int channel = 3)
  {
    return std::vector<Hit>(static_cast<std::size_t>(n), Hit{ channel, time_us });
  }

  std::vector<Hit> operator+(std::vector<Hit> a, std::vector<Hit> const& b)
  {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  TH1I* histogram(TCanvas* canvas, int pad_number, char const* name)
  {
    if (!canvas) return nullptr;
    for (auto* h : drawn<TH1I>(pad(*canvas, pad_number)))
      if (std::string{ h->GetName() } == name) return h;
    return nullptr;
  }

  struct Display
  {
    TH1I* size[2];
    TH1I* occupancy[2];
    TH1I* waveform[2];
    TH1I* coincidences[2];
  };

  Display display()
  {
    auto* status = find_canvas("TDC status");
    auto* wf = find_canvas("TDC WF");
    return {
      { histogram(status, 1, "veto_tdc1_size"), histogram(status, 2, "veto_tdc2_size") },
      { histogram(status, 3, "veto_tdc1_occupancy"), histogram(status, 4, "veto_tdc2_occupancy") },
      { histogram(wf, 1, "veto_tdc1_waveform"), histogram(wf, 2, "veto_tdc2_waveform") },
      { histogram(wf, 3, "coincidence_spectra_1"), histogram(wf, 3, "coincidence_spectra_2") }
    };
  }

  class MonitorTDCsTest : public MonitorWindows
  {
  protected:
    std::unique_ptr<art::ModuleBase> m_ = make_module("MonitorTDCs", "", "tdcs");

    void event(Fragments fragments)
    {
      run_event(*m_, { { "daq", "V1190", std::move(fragments) } });
    }
  };

} // namespace

TEST_F(MonitorTDCsTest, CanvasesAndHistograms)
{
  begin_run(*m_, 1);
  auto* status = find_canvas("TDC status");
  auto* wf = find_canvas("TDC WF");
  ASSERT_NE(status, nullptr);
  ASSERT_NE(wf, nullptr);
  EXPECT_STREQ(status->GetTitle(), "");
  EXPECT_STREQ(wf->GetTitle(), "");
  EXPECT_EQ(pad_count(*status), 4);
  EXPECT_EQ(pad_count(*wf), 3);
  EXPECT_EQ(pad(*wf, 3).GetLogx(), 1);

  auto d = display();
  struct Expected
  {
    TH1I* h;
    char const* title;
    int bins;
    double low, high;
  };
  for (auto const& e :
       { Expected{ d.size[0], "Event size for VETO TDC 1", 50, 0, 50 },
         Expected{ d.size[1], "Event size for VETO TDC 2", 50, 0, 50 },
         Expected{ d.occupancy[0], "Channel Occupancy Veto TDC 1", 128, -0.5, 127.5 },
         Expected{ d.occupancy[1], "Channel Occupancy Veto TDC 2", 128, -0.5, 127.5 },
         Expected{ d.coincidences[0], "Hit count in the coincidence window for TDC 1", 500, 0,
                   1500 },
         Expected{ d.coincidences[1], "Hit count in the coincidence window for TDC 2", 500, 0,
                   1500 } }) {
    ASSERT_NE(e.h, nullptr) << e.title;
    EXPECT_STREQ(e.h->GetTitle(), e.title);
    EXPECT_EQ(e.h->GetNbinsX(), e.bins);
    EXPECT_EQ(e.h->GetXaxis()->GetXmin(), e.low);
    EXPECT_EQ(e.h->GetXaxis()->GetXmax(), e.high);
  }
  EXPECT_EQ(d.coincidences[0]->GetLineColor(), gStyle->GetHistLineColor());
  EXPECT_EQ(d.coincidences[1]->GetLineColor(), 2);
  TIter next{ pad(*wf, 3).GetListOfPrimitives() };
  std::vector<std::string> options;
  while (auto* object = next())
    if (object->InheritsFrom("TH1")) options.push_back(next.GetOption());
  EXPECT_EQ(options, (std::vector<std::string>{ "", "same" }));
  // Which line is which TDC, and what the axes show.
  auto const legends = drawn<TLegend>(pad(*wf, 3));
  ASSERT_EQ(legends.size(), 1u);
  EXPECT_EQ(legends.front()->GetNRows(), 2);
  for (auto* h : { d.size[0], d.size[1], d.occupancy[0], d.occupancy[1], d.coincidences[0] }) {
    EXPECT_STRNE(h->GetXaxis()->GetTitle(), "") << h->GetName();
    EXPECT_STRNE(h->GetYaxis()->GetTitle(), "") << h->GetName();
  }
  EXPECT_EQ(d.waveform[0], nullptr) << "no waveform before a fragment with metadata";

  event({ tdc(0, {}, false), tdc(1, {}) });
  d = display();
  for (int i : { 0, 1 }) {
    ASSERT_NE(d.waveform[i], nullptr);
    EXPECT_EQ(d.waveform[i]->GetTitle(), "Waveform for Veto TDC " + std::to_string(i + 1));
    EXPECT_EQ(d.waveform[i]->GetNbinsX(), 500);
    EXPECT_FLOAT_EQ(d.waveform[i]->GetXaxis()->GetXmin(), -25);
    EXPECT_FLOAT_EQ(d.waveform[i]->GetXaxis()->GetXmax(), 25);
  }
  EXPECT_TRUE(survives_close_request(*status));
  EXPECT_TRUE(survives_close_request(*wf));
}

// Leading edges fill size and occupancy; counts above the last bin pile up in it; only events
// with more than 20 leading edges show their hit times and coincidences; trailing edges never
// count.
TEST_F(MonitorTDCsTest, SizesOccupanciesAndBusyEvents)
{
  begin_run(*m_, 1);
  auto const trailing = std::vector<Hit>(30, Hit{ 9, -10, true });
  event({ tdc(0, hits_at(60, -5, 7)), tdc(1, hits_at(20, -20, 8) + trailing) });
  auto d = display();
  EXPECT_EQ(d.size[0]->GetBinContent(50), 1); // 60 hits: bin of 49
  EXPECT_EQ(d.size[1]->GetBinContent(21), 1); // 20 hits
  EXPECT_EQ(d.occupancy[0]->GetBinContent(8), 60);
  EXPECT_EQ(d.occupancy[1]->GetBinContent(9), 20);
  EXPECT_EQ(d.occupancy[1]->GetBinContent(10), 0) << "trailing edges counted";
  EXPECT_EQ(d.waveform[0]->GetEntries(), 60);
  EXPECT_EQ(d.waveform[0]->GetBinContent(d.waveform[0]->FindBin(-5)), 60);
  EXPECT_EQ(d.waveform[1]->GetEntries(), 0) << "20 hits are not a busy event";
  EXPECT_EQ(d.coincidences[0]->GetEntries(), 1);
  EXPECT_EQ(d.coincidences[0]->GetBinContent(d.coincidences[0]->FindBin(0)), 1);
  EXPECT_EQ(d.coincidences[1]->GetEntries(), 0);

  // 21 hits make a busy event; the waveform shows the latest busy event only.
  event({ tdc(0, hits_at(25, 10)), tdc(1, hits_at(21, -20, 8) + trailing) });
  d = display();
  EXPECT_EQ(d.waveform[0]->GetEntries(), 25);
  EXPECT_EQ(d.waveform[0]->GetBinContent(d.waveform[0]->FindBin(10)), 25);
  EXPECT_EQ(d.waveform[1]->GetEntries(), 21);
  EXPECT_EQ(d.coincidences[1]->GetBinContent(d.coincidences[1]->FindBin(21)), 1);
  EXPECT_EQ(d.size[0]->GetEntries(), 2);
}

// Coincident: strictly inside the window. With the default [-21, -19.5] us, -20 is in and both
// edges are out; another window moves the count.
TEST_F(MonitorTDCsTest, CoincidenceWindowEdges)
{
  struct Case
  {
    char const* config;
    double expected;
  };
  auto const hits =
    hits_at(18, -10) + std::vector<Hit>{ { 1, -21 },    { 1, -20 },    { 1, -19.5 },
                                         { 1, -20.75 }, { 1, -21.25 }, { 1, -19.25 } };
  for (auto const& c : { Case{ "", 2 }, Case{ "coincidence_window: [-10.5, -9.5]", 18 },
                         Case{ "coincidence_window: [-21.0, -19.4]", 3 } }) {
    SCOPED_TRACE(c.config);
    m_.reset();
    m_ = make_module("MonitorTDCs", c.config, "tdcs");
    begin_run(*m_, 1);
    event({ tdc(1, hits), tdc(0, {}) });
    auto* h = display().coincidences[1];
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->GetEntries(), 1);
    EXPECT_EQ(h->GetBinContent(h->FindBin(c.expected)), 1);
  }
}

TEST_F(MonitorTDCsTest, CoincidenceWindowMustHoldTwoValues)
{
  m_.reset();
  for (char const* config :
       { "coincidence_window: []", "coincidence_window: [-20]", "coincidence_window: [1, 2, 3]" }) {
    SCOPED_TRACE(config);
    try {
      make_module("MonitorTDCs", config, "tdcs");
      ADD_FAILURE() << "accepted";
    } catch (cet::exception const& e) {
      EXPECT_EQ(e.category(), "MonitorTDCs");
      EXPECT_NE(std::string{ e.what() }.find("coincidence_window"), std::string::npos) << e.what();
    }
  }
}

// Unexpected fragments: a count other than two and addresses other than 0 and 1 are ignored,
// an empty payload is skipped, two fragments of address 0 both fill TDC 1, a first word that
// carries no address is an error of the data, and fragments without metadata fill sizes and
// occupancies but no waveform.
TEST_F(MonitorTDCsTest, UnexpectedFragments)
{
  begin_run(*m_, 1);
  event({ tdc(0, hits_at(3, 0), false) });
  event({ tdc(0, hits_at(3, 0), false), tdc(1, hits_at(3, 0), false), tdc(1, {}, false) });
  event({ tdc(2, hits_at(30, 0), false), tdc(31, hits_at(30, 0), false) });
  event({ artdaq::Fragment{}, tdc(1, hits_at(30, 0), false) });
  event({ tdc(0, hits_at(30, 0), false), tdc(0, hits_at(5, 0), false) });
  auto d = display();
  EXPECT_EQ(d.size[0]->GetEntries(), 2);
  EXPECT_EQ(d.size[0]->GetBinContent(31), 1);
  EXPECT_EQ(d.size[0]->GetBinContent(6), 1);
  EXPECT_EQ(d.size[1]->GetEntries(), 1);
  EXPECT_EQ(d.occupancy[0]->GetEntries(), 35);
  EXPECT_EQ(d.waveform[0], nullptr);
  EXPECT_EQ(d.coincidences[0]->GetEntries(), 0);

  auto words =
    std::vector<std::uint32_t>{ type_bits(Word::measurement_w) | 1234u, type_bits(Word::trailer) };
  artdaq::Fragment first_word_not_header;
  zorv::sim::pack_words(first_word_not_header, words);
  try {
    event({ std::move(first_word_not_header), tdc(1, {}) });
    ADD_FAILURE() << "a measurement as first word was read as an address";
  } catch (cet::exception const& e) {
    EXPECT_EQ(e.category(), "WrongV1190Word");
  }
}

// A run start with the same number keeps histograms and the gate of the run's first fragment
// with metadata; a new number starts afresh and takes the new gate.
TEST_F(MonitorTDCsTest, RunBoundaries)
{
  begin_run(*m_, 1);
  event({ tdc(0, hits_at(22, -20)), tdc(1, {}) });
  begin_run(*m_, 1);
  Gate const other{ .resolution_ps = 200, .gate_ns = 20000, .pre_trigger_ns = -10000 };
  event({ tdc(0, hits_at(22, -5), true, other), tdc(1, {}, true, other) });
  auto d = display();
  EXPECT_EQ(d.size[0]->GetEntries(), 2);
  EXPECT_FLOAT_EQ(d.waveform[0]->GetXaxis()->GetXmin(), -25);
  // Decoded with the first gate: 25000 ticks of 200 ps read as 100 ps ones, from -25 us.
  EXPECT_EQ(d.waveform[0]->GetBinContent(d.waveform[0]->FindBin(-22.5)), 22);

  begin_run(*m_, 2);
  d = display();
  EXPECT_EQ(d.size[0]->GetEntries(), 0);
  EXPECT_EQ(d.waveform[0], nullptr);
  event({ tdc(0, hits_at(22, -5), true, other), tdc(1, {}, true, other) });
  d = display();
  ASSERT_NE(d.waveform[0], nullptr);
  EXPECT_FLOAT_EQ(d.waveform[0]->GetXaxis()->GetXmin(), -10);
  EXPECT_FLOAT_EQ(d.waveform[0]->GetXaxis()->GetXmax(), 10);
  EXPECT_EQ(d.waveform[0]->GetBinContent(d.waveform[0]->FindBin(-5)), 22);
}
