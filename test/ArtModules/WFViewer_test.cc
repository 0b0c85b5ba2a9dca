// WFViewer on hand-made events: its windows and pad layout, the graphs' time axis, titles and
// colours, the sums of the normal channels, the prescale, and the run's own flags. Runs under
// Xvfb (real windows); the window checks are skipped in batch mode.

#include "ConditionsDb.h"
#include "MonitorHarness.h"
#include "RawFragments.h"

#include "test/common/LiveWindows.h"

#include <TAxis.h>
#include <TGraph.h>
#include <TROOT.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

using namespace trevan::test;

namespace {

  using Samples = std::vector<std::uint16_t>;

  // All 8 channels of a board, channel ch at level base + ch, n samples.
  artdaq::Fragment board(unsigned id, std::size_t n, std::uint16_t base = 1000,
                         std::uint16_t post_trigger = 80, bool with_metadata = true)
  {
    // Every channel gets its own constant level, so a graph's height tells which channel it was
    // drawn from.
    std::map<int, Samples> channels;
    for (int ch = 0; ch < 8; ++ch)
      channels[ch] = Samples(n, static_cast<std::uint16_t>(base + ch));
    return digitizer_fragment(channels, BoardSettings{ .board_id = id,
                                                       .post_trigger = post_trigger,
                                                       .with_metadata = with_metadata });
  }

  // The default sequence id 0 is a multiple of every prescale, so such an event is shown whatever
  // the setting.
  MonitorEvent event_of(Fragments f, unsigned long sequence_id = 0)
  {
    MonitorEvent e;
    e.digitizers = std::move(f);
    e.sequence_id = sequence_id;
    return e;
  }

  // Five boards of eight channels fill the 40 logical channels. Logical channel 13 is channel 5 of
  // board 1 and sits at 1000 + 10 + 5 = 1015.
  Fragments all_boards(std::size_t n)
  {
    Fragments f;
    for (unsigned id = 0; id < 5; ++id)
      f.push_back(board(id, n, static_cast<std::uint16_t>(1000 + 10 * id)));
    return f;
  }

  // The graph of logical channel lg, found in its pad.
  TGraph* channel_graph(int lg)
  {
    // Each window holds 20 channels, which run down the columns while pads are numbered along rows
    // of four. Channel 27 is in wf1V1720 with k = 7, hence pad 2 * 4 + 1 + 1 = 10.
    TCanvas* canvas = find_canvas("wf" + std::to_string(lg / 20) + "V1720");
    int const k = lg % 20;
    return canvas ? first_drawn<TGraph>(*canvas, (k % 5) * 4 + k / 5 + 1) : nullptr;
  }

  // Half 0 covers logical channels 0 to 19 and half 1 the ones from 20 on, in pads 1 and 2. Null
  // means that the window does not exist.
  TGraph* sum_graph(int half)
  {
    TCanvas* canvas = find_canvas("digital sum V1720");
    return canvas ? first_drawn<TGraph>(*canvas, half + 1) : nullptr;
  }

  // The database is a member of the fixture, so it exists before a test builds its viewer and
  // outlives it.
  class WFViewerTest : public ::testing::Test
  {
  protected:
    ConditionsDb db_;
  };

} // namespace

TEST_F(WFViewerTest, WindowsAndTheirPads)
{
  MonitorHarness m{ "WFViewer", "prescale: 1" };
  m.begin_run(1);
  struct Expected
  {
    char const* name;
    int pads;
  };
  for (auto const& e : { Expected{ "wf0V1720", 20 }, Expected{ "wf1V1720", 20 },
                         Expected{ "digital sum V1720", 2 } }) {
    SCOPED_TRACE(e.name);
    TCanvas* canvas = find_canvas(e.name);
    ASSERT_NE(canvas, nullptr);
    EXPECT_STREQ(canvas->GetTitle(), "");
    EXPECT_EQ(pad_count(*canvas), e.pads);
    // In batch mode a canvas has no real window behind it that could receive a close request.
    if (gROOT->IsBatch()) continue;
    auto* window = dynamic_cast<TRootCanvas*>(canvas->GetCanvasImp());
    ASSERT_NE(window, nullptr);
    send_close_request(*window);
    EXPECT_NE(find_canvas(e.name), nullptr) << "a close request closed the window";
  }
}

// Leaving out the channel windows must not stop the sums from being computed from the same
// channels.
TEST_F(WFViewerTest, DigitalSumOnlyBuildsOnlyTheSumWindow)
{
  MonitorHarness m{ "WFViewer", "prescale: 1 digital_sum_only: true" };
  m.begin_run(1);
  m.event(event_of(all_boards(100)));
  EXPECT_EQ(find_canvas("wf0V1720"), nullptr);
  EXPECT_EQ(find_canvas("wf1V1720"), nullptr);
  ASSERT_NE(sum_graph(0), nullptr);
  EXPECT_EQ(sum_graph(0)->GetN(), 100);
}

TEST_F(WFViewerTest, ChannelGraphs)
{
  MonitorHarness m{ "WFViewer", "prescale: 1" };
  m.begin_run(1);
  // Board 1 has a longer record: every channel is shown over the shortest, 1000 samples.
  Fragments f = all_boards(1000);
  // The level stays the one all_boards gives board 1, so only the record length differs.
  f[1] = board(1, 1200, 1010);
  f.push_back(board(5, 1000)); // logical channels 40-47: nothing
  m.event(event_of(f));

  struct Case
  {
    int lg;
    short colour;
    double level;
  };
  // Colour 4 marks a normal channel and colour 1 one that is not, here 38 and 39. Channels 19 and
  // 20 lie on either side of the window boundary, and 9 is channel 1 of board 1, hence 1011.
  for (auto const& c :
       { Case{ 0, 4, 1000 }, Case{ 5, 4, 1005 }, Case{ 9, 4, 1011 }, Case{ 19, 4, 1023 },
         Case{ 20, 4, 1024 }, Case{ 37, 4, 1045 }, Case{ 38, 1, 1046 }, Case{ 39, 1, 1047 } }) {
    SCOPED_TRACE(c.lg);
    TGraph* g = channel_graph(c.lg);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(std::string{ g->GetTitle() }, "Ch " + std::to_string(c.lg) + " for V1720");
    EXPECT_EQ(g->GetLineColor(), c.colour);
    ASSERT_EQ(g->GetN(), 1000);
    // post_trigger 80 of 1000 samples: 200 samples before the trigger, 4 ns each.
    EXPECT_DOUBLE_EQ(g->GetX()[0], -800);
    EXPECT_DOUBLE_EQ(g->GetX()[1], -796);
    EXPECT_DOUBLE_EQ(g->GetX()[200], 0);
    EXPECT_DOUBLE_EQ(g->GetY()[0], c.level);
    EXPECT_DOUBLE_EQ(g->GetY()[999], c.level);
  }
}

TEST_F(WFViewerTest, WithoutMetadataTheTimeAxisStartsAtZero)
{
  MonitorHarness m{ "WFViewer", "prescale: 1" };
  m.begin_run(1);
  // The post_trigger value of 80 cannot be known without metadata, so no pre-trigger time is
  // subtracted. The step is still 4 ns, which puts the last of 50 samples at 49 * 4 = 196.
  m.event(event_of({ board(0, 50, 1000, 80, false) }));
  ASSERT_NE(channel_graph(3), nullptr);
  EXPECT_DOUBLE_EQ(channel_graph(3)->GetX()[0], 0);
  EXPECT_DOUBLE_EQ(channel_graph(3)->GetX()[49], 196);
}

TEST_F(WFViewerTest, SumsOfTheNormalChannels)
{
  // Levels: channel lg of all_boards sits at 1000 + 10 * board + channel on the board.
  auto level = [](int lg) { return 1000. + 10 * (lg / 8) + lg % 8; };
  // The levels add up to 20222 for channels 0 to 19 and to 18625 for channels 20 to 37.
  double half0 = 0, half1 = 0;
  for (int lg = 0; lg < 20; ++lg)
    half0 += level(lg);
  for (int lg = 20; lg < 38; ++lg) // 38 and 39 are not normal
    half1 += level(lg);

  for (bool sum_sums : { false, true }) {
    SCOPED_TRACE(sum_sums);
    MonitorHarness m{ "WFViewer",
                      std::string{ "prescale: 1 sum_sums: " } + (sum_sums ? "true" : "false") };
    m.begin_run(1);
    m.event(event_of(all_boards(64)));
    m.event(event_of(all_boards(64)));
    // Both events are identical, so accumulating doubles the sum, while without sum_sums the
    // second event replaces the first.
    double const events = sum_sums ? 2 : 1;
    ASSERT_NE(sum_graph(0), nullptr);
    ASSERT_NE(sum_graph(1), nullptr);
    EXPECT_EQ(std::string{ sum_graph(0)->GetTitle() }, "Sum for V1720");
    EXPECT_DOUBLE_EQ(sum_graph(0)->GetY()[10], events * half0);
    EXPECT_DOUBLE_EQ(sum_graph(1)->GetY()[10], events * half1);
    // A new run starts the sums again.
    m.begin_run(2);
    m.event(event_of(all_boards(64)));
    EXPECT_DOUBLE_EQ(sum_graph(1)->GetY()[10], half1);
  }
}

TEST_F(WFViewerTest, EachRunTakesItsOwnChannelFlags)
{
  // A negative entry takes channel 5 out of the normal ones, and this run declares 38 and 39
  // normal, against the default.
  std::vector<std::string> r(40, "8");
  r[5] = "-1";
  db_.store_geometry(10, r);
  db_.store_geometry(20, std::vector<std::string>(30, "8")); // 30-37 default normal, 38, 39 not
  MonitorHarness m{ "WFViewer", "prescale: 1" };
  // The database moves to the run before the viewer begins it, so that the flags looked up are
  // those of the new run. The second run then shows that none of the first run's flags linger.
  db_.enter_run(10);
  m.begin_run(10);
  m.event(event_of(all_boards(10)));
  EXPECT_EQ(channel_graph(5)->GetLineColor(), 1);
  EXPECT_EQ(channel_graph(38)->GetLineColor(), 4);
  db_.enter_run(20);
  m.begin_run(20);
  m.event(event_of(all_boards(10)));
  EXPECT_EQ(channel_graph(5)->GetLineColor(), 4);
  EXPECT_EQ(channel_graph(35)->GetLineColor(), 4);
  EXPECT_EQ(channel_graph(38)->GetLineColor(), 1);
}

TEST_F(WFViewerTest, ShowsEventsWhoseSequenceIdIsAMultipleOfThePrescale)
{
  // Repaints can only be observed on real windows.
  if (gROOT->IsBatch()) GTEST_SKIP() << "no display";
  MonitorHarness m{ "WFViewer", "prescale: 10" };
  m.begin_run(1);
  TCanvas& sums = *find_canvas("digital sum V1720");
  TCanvas& wf0 = *find_canvas("wf0V1720");
  // The id decides, not the number of events seen: the third event, with id 10, is shown, and the
  // next one, with id 11, is not.
  for (unsigned long id : { 0ul, 5ul, 10ul, 11ul, 20ul }) {
    SCOPED_TRACE(id);
    // The watches are made anew for every event, so a repaint is counted for the event that caused
    // it.
    RepaintWatch watch_sums{ sums }, watch_wf0{ wf0 };
    m.event(event_of(all_boards(32), id));
    EXPECT_EQ(watch_sums.repainted(), id % 10 == 0);
    EXPECT_EQ(watch_wf0.repainted(), id % 10 == 0);
  }
}

TEST_F(WFViewerTest, PrescaleIsRequiredAndAtLeastOne)
{
  EXPECT_THROW(MonitorHarness("WFViewer", ""), std::exception);
  // A zero prescale must be refused on construction with a message that names both the module and
  // the parameter.
  EXPECT_TRUE(
    fails_naming([] { MonitorHarness("WFViewer", "prescale: 0"); }, "WFViewer", "prescale"));
}
