// The live-display support: picture names, whole snapshots written atomically, the
// CanvasSnapshot service's schedule and checks, and window events handled while the job is
// idle. Runs under Xvfb (CTest does that); the window test is skipped without a display.

#include "display/Display.h"

#include "art/Framework/Principal/Run.h"
#include "art/Framework/Services/Registry/ServiceRegistry.h"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"
#include "test/common/FullDisk.h"
#include "test/common/JobRunner.h"
#include "test/common/LiveWindows.h"
#include "test/common/Pictures.h"
#include "test/common/Plugins.h"

#include <TCanvas.h>
#include <TGraph.h>
#include <TH1F.h>
#include <TROOT.h>
#include <TRootCanvas.h>
#include <TSystem.h>
#include <TVirtualX.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace trevan::test;

namespace {

  // A canvas with a black and a red histogram, as the monitors draw them.
  struct DrawnCanvas
  {
    // The body may touch all three members, because they are initialised before it runs.
    explicit DrawnCanvas(char const* name)
      : canvas{ std::make_unique<TCanvas>(name, "", 1) }
    {
      // One column and two rows give pads 1 and 2, which cd() then selects in turn.
      canvas->Divide(1, 2, 0.01, 0.01, 0);
      canvas->cd(1);
      black.FillRandom("gaus", 2000);
      // ROOT puts a new histogram into the current directory, which would delete it when it
      // closes. Taken out, it belongs to this struct alone.
      black.SetDirectory(nullptr);
      black.Draw();
      canvas->cd(2);
      red.FillRandom("gaus", 500);
      // Colour index 2 is ROOT's red, the pure FF0000 that the snapshot test counts in the saved
      // picture.
      red.SetLineColor(2);
      red.SetDirectory(nullptr);
      red.Draw();
    }
    std::unique_ptr<TCanvas> canvas;
    // The histograms are members because Draw() leaves pointers to them in the pads, so they must
    // live as long as the canvas is painted.
    TH1F black{ "black", "Black", 100, -3, 3 };
    TH1F red{ "red", "Red", 100, -3, 3 };
  };

  class Display : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite() { trevan::display::prepare(); }
    void SetUp() override { dir_ = fresh_dir("trevan-display"); }
    void TearDown() override { art::ServiceRegistry::instance().reset(); }

    // The CanvasSnapshot service, created as a job creates it from its configuration.
    static void make_snapshot_service(std::string const& config)
    {
      // The text holds the service's own parameters with no table around them, such as folder: "x"
      // interval_s: 0.05.
      trevan::test::load_plugin("CanvasSnapshot", "service");
      art::ServiceRegistry::instance().create("CanvasSnapshot", fhicl::ParameterSet::make(config));
    }

    static void end_run()
    {
      // No job runs here: run 1 is built by hand and handed to whatever listens for the end of a
      // run. The principal is declared first so that it outlives the Run made from it.
      art::RunPrincipal rp{ art::RunID{ 1 } };
      art::Run run{ rp, art::ModuleDescription{ "art", "EventProcessor", "" } };
      art::ServiceRegistry::instance().activityRegistry().sPostEndRun.invoke(run);
    }

    // One call stands for one idle moment of the job, so a test that waits for something timed has
    // to call it repeatedly.
    static void idle() { art::ServiceRegistry::instance().activityRegistry().sIdle.invoke(); }

    fs::path dir_;
  };

} // namespace

TEST_F(Display, PictureNamesStayInsideTheFolder)
{
  struct Case
  {
    char const* canvas;
    char const* file;
  };
  // A leading dot and each slash become an underscore while later dots stay, so "../../etc/passwd"
  // turns into "_._.._etc_passwd". An empty name still yields a usable file name.
  for (auto const& c :
       { Case{ "Spectrum V1720", "Spectrum V1720.png" }, Case{ "wf0V1720", "wf0V1720.png" },
         Case{ "../../etc/passwd", "_._.._etc_passwd.png" }, Case{ ".hidden", "_hidden.png" },
         Case{ "a\nb*c", "a_b_c.png" }, Case{ "", "_.png" } }) {
    SCOPED_TRACE(c.canvas);
    EXPECT_EQ(trevan::display::picture_name(c.canvas), c.file);
  }
}

TEST_F(Display, SnapshotsAreWholeDrawnPicturesOfEveryCanvas)
{
  DrawnCanvas first{ "Spectrum V1720" };
  DrawnCanvas second{ "digital sum V1720" };
  auto const written = trevan::display::save_canvases(dir_);
  EXPECT_EQ(written.size(), 2u);
  for (char const* name : { "Spectrum V1720.png", "digital sum V1720.png" }) {
    SCOPED_TRACE(name);
    Picture const p = read_picture(dir_ / name);
    // Fatal, since the size and pixel checks below mean nothing for a picture that could not be
    // read.
    ASSERT_TRUE(p.whole) << p.problem;
    EXPECT_GT(p.width, 100u);
    EXPECT_GT(p.height, 100u);
    EXPECT_GT(p.inked_fraction(), 0.01) << "a blank canvas";
    EXPECT_GT(p.count_colour(0xFF, 0, 0), 20u) << "the red histogram is not drawn";
  }
  // Nothing but the pictures (and the empty folder of partial ones) is left.
  std::vector<std::string> left;
  for (auto const& entry : fs::directory_iterator{ dir_ })
    left.push_back(entry.path().filename().string());
  // Directory order is unspecified. Sorted by character code, the dot comes before "S" and "S"
  // before "d".
  std::sort(left.begin(), left.end());
  EXPECT_EQ(
    left, (std::vector<std::string>{ ".partial", "Spectrum V1720.png", "digital sum V1720.png" }));
  EXPECT_TRUE(fs::is_empty(dir_ / ".partial"));
}

TEST_F(Display, AReaderNeverSeesHalfAPicture)
{
  DrawnCanvas canvas{ "Spectrum V1720" };
  // The first save comes before the reader starts, or an absent file would be counted as a broken
  // one.
  trevan::display::save_canvases(dir_);
  fs::path const file = dir_ / "Spectrum V1720.png";
  std::atomic<bool> done{ false };
  std::atomic<int> reads{ 0 }, broken{ 0 };
  std::thread reader{ [&] {
    while (!done) {
      Picture const p = read_picture(file, /*decode=*/false);
      ++reads;
      if (!p.whole) ++broken;
    }
  } };
  for (int i = 0; i < 30; ++i) {
    canvas.black.FillRandom("gaus", 100);
    // Marks the canvas as changed so that the next save paints the new entries.
    canvas.canvas->Modified();
    trevan::display::save_canvases(dir_);
  }
  // The reader loops until it sees this, so join() would wait forever without it.
  done = true;
  reader.join();
  // Without at least one read, a count of zero broken pictures would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(broken.load(), 0) << "of " << reads.load() << " reads";
}

TEST_F(Display, APictureIsPublishedOnlyWhenItWasWrittenWhole)
{
  DrawnCanvas canvas{ "Spectrum V1720" };
  fs::create_directories(dir_ / "disk");
  FullDisk disk{ dir_ / "disk" };
  SCOPED_TRACE(disk.mounted() ? "a full tmpfs" : "a file-size limit");
  fs::path const file = disk.folder() / "Spectrum V1720.png";
  ASSERT_EQ(trevan::display::save_canvases(disk.folder()).size(), 1u);
  std::string const before = slurp(file);
  ASSERT_EQ(trevan::display::png_problem(before), "");
  ASSERT_TRUE(trevan::display::written_picture("Spectrum V1720"));

  // With the disk full, the new picture is cut short: the old one stays, whole, under its name.
  disk.fill(2048);
  canvas.black.FillRandom("gaus", 5000);
  canvas.canvas->Modified();
  EXPECT_TRUE(trevan::display::save_canvases(disk.folder()).empty());
  disk.empty();
  EXPECT_EQ(slurp(file), before);
  EXPECT_EQ(*trevan::display::written_picture("Spectrum V1720"), before);
  EXPECT_TRUE(fs::is_empty(disk.folder() / ".partial"));
  // Room again: the next snapshot is written.
  ASSERT_EQ(trevan::display::save_canvases(disk.folder()).size(), 1u);
  EXPECT_NE(slurp(file), before);
  EXPECT_EQ(trevan::display::png_problem(slurp(file)), "");
}

TEST_F(Display, PicturesAreNeverWrittenThroughALinkAndTheJobKeepsWhatItWrote)
{
  DrawnCanvas canvas{ "Spectrum V1720" };
  std::string const secret = "another user's file\n";
  std::ofstream{ dir_ / "secret.txt" } << secret;
  fs::create_directories(dir_ / "elsewhere");

  // A link in a picture's place is replaced by the picture; the file it points at is untouched.
  fs::create_directories(dir_ / "a");
  fs::create_symlink(dir_ / "secret.txt", dir_ / "a" / "Spectrum V1720.png");
  ASSERT_EQ(trevan::display::save_canvases(dir_ / "a").size(), 1u);
  EXPECT_FALSE(fs::is_symlink(dir_ / "a" / "Spectrum V1720.png"));
  std::string const written = slurp(dir_ / "a" / "Spectrum V1720.png");
  EXPECT_EQ(trevan::display::png_problem(written), "");
  // What the job keeps is its own picture, whatever is planted in the folder afterwards.
  fs::remove(dir_ / "a" / "Spectrum V1720.png");
  fs::create_symlink(dir_ / "secret.txt", dir_ / "a" / "Spectrum V1720.png");
  EXPECT_EQ(*trevan::display::written_picture("Spectrum V1720"), written);

  // A link in place of the folder of partial pictures: nothing is drawn through it.
  fs::create_directories(dir_ / "b");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "b" / ".partial");
  EXPECT_TRUE(trevan::display::save_canvases(dir_ / "b").empty());
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir_ / "b" / "Spectrum V1720.png"));

  EXPECT_EQ(slurp(dir_ / "secret.txt"), secret);
  EXPECT_EQ((fs::status(dir_ / "a" / ".partial").permissions() & fs::perms::others_all),
            fs::perms::none);
}

TEST_F(Display, WholePngPicturesAreToldFromDamagedOnes)
{
  DrawnCanvas canvas{ "Spectrum V1720" };
  ASSERT_EQ(trevan::display::save_canvases(dir_).size(), 1u);
  std::string const whole = slurp(dir_ / "Spectrum V1720.png");
  ASSERT_EQ(trevan::display::png_problem(whole), "");
  struct Case
  {
    std::string name;
    std::string bytes;
    std::string says;
  };
  std::string flipped = whole;
  flipped[whole.size() / 2] ^= 0x10;
  for (auto const& c :
       std::vector<Case>{ { "empty", "", "no PNG signature" },
                          { "not a picture", "GIF89a and more", "no PNG signature" },
                          { "signature only", whole.substr(0, 8), "cut short" },
                          { "cut in a chunk", whole.substr(0, whole.size() / 2), "cut short" },
                          { "without IEND", whole.substr(0, whole.size() - 12), "cut short" },
                          { "a byte flipped", flipped, "damaged (CRC)" },
                          { "bytes after IEND", whole + "x", "after the IEND chunk" } }) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(trevan::display::png_problem(c.bytes).find(c.says), std::string::npos)
      << trevan::display::png_problem(c.bytes);
  }
}

TEST_F(Display, TheServiceSavesAtRunEndsAndEveryInterval)
{
  DrawnCanvas canvas{ "Baseline V1720" };
  // Without a display the pictures have the configured size; a window's picture has its size.
  bool const windowless = trevan::display::batch();
  UInt_t const width = canvas.canvas->GetWw(), height = canvas.canvas->GetWh();
  fs::path const file = dir_ / "snap" / "Baseline V1720.png";

  make_snapshot_service("folder: \"" + (dir_ / "snap").string() + "\"");
  EXPECT_TRUE(fs::is_directory(dir_ / "snap"));
  idle();
  gSystem->Sleep(20);
  idle();
  EXPECT_FALSE(fs::exists(file)) << "interval_s 0 saves at run ends only";
  end_run();
  {
    // The default size, readable on a shift screen; the canvas keeps its own size.
    Picture const p = read_picture(file);
    EXPECT_TRUE(p.whole);
    EXPECT_EQ(p.width, windowless ? 1600u : width);
    EXPECT_EQ(p.height, windowless ? 1200u : height);
    EXPECT_EQ(canvas.canvas->GetWw(), width);
    EXPECT_EQ(canvas.canvas->GetWh(), height);
  }
  art::ServiceRegistry::instance().reset();

  fs::remove_all(dir_ / "snap");
  make_snapshot_service("folder: \"" + (dir_ / "snap").string() +
                        "\" interval_s: 0.05 width: 900 height: 640");
  for (int i = 0; i < 100 && !fs::exists(file); ++i) {
    gSystem->Sleep(10);
    idle();
  }
  Picture const p = read_picture(file);
  EXPECT_TRUE(p.whole) << "no snapshot while the run went on";
  EXPECT_EQ(p.width, windowless ? 900u : width);
  EXPECT_EQ(p.height, windowless ? 640u : height);
}

TEST_F(Display, TheServiceRefusesABadConfiguration)
{
  std::ofstream{ dir_ / "plain" } << "a file";
  struct Case
  {
    std::string config;
    char const* names;
  };
  for (auto const& c :
       { Case{ "interval_s: -1", "interval_s" }, Case{ "folder: \"\"", "folder" },
         Case{ "width: 10", "width must be between 200 and 8000" },
         Case{ "height: 100000", "height must be between 200 and 8000" },
         Case{ "folder: \"" + (dir_ / "plain").string() + "\"", "snapshot folder" } }) {
    SCOPED_TRACE(c.config);
    try {
      make_snapshot_service(c.config);
      ADD_FAILURE() << "accepted";
    } catch (cet::exception const& e) {
      EXPECT_EQ(e.category(), "CanvasSnapshot");
      EXPECT_NE(std::string{ e.what() }.find(c.names), std::string::npos) << e.what();
    }
    art::ServiceRegistry::instance().reset();
  }
}

// With a limit, a repaint marks the canvas and painting waits for the interval, for the job's
// idle time or for a snapshot; without one every repaint paints at once.
TEST_F(Display, PaintingIsCoalescedAndNeverOlderThanTheInterval)
{
  DrawnCanvas canvas{ "Spectrum V1720" };
  std::vector<std::string> painted;
  int const id =
    trevan::display::watch_repaints([&](TCanvas& c) { painted.push_back(c.GetName()); });
  auto repaint = [&] {
    canvas.canvas->GetPad(1)->Modified();
    trevan::display::request_paint(*canvas.canvas);
  };

  trevan::display::set_max_paints_per_s(0);
  repaint();
  repaint();
  EXPECT_EQ(painted.size(), 2u) << "no limit: every repaint paints";
  EXPECT_FALSE(canvas.canvas->GetPad(1)->IsModified());

  // One paint in ten seconds: the repaints right after a paint wait.
  trevan::display::set_max_paints_per_s(0.1);
  trevan::display::paint_pending();
  painted.clear();
  repaint();
  repaint();
  repaint();
  EXPECT_EQ(painted.size(), 0u);
  EXPECT_TRUE(canvas.canvas->GetPad(1)->IsModified()) << "marked, not painted yet";
  trevan::display::save_canvases(dir_);
  EXPECT_EQ(painted.size(), 1u) << "a snapshot paints what is marked first";
  EXPECT_FALSE(canvas.canvas->GetPad(1)->IsModified());
  repaint();
  EXPECT_EQ(painted.size(), 1u);
  // The RootDisplay service paints the marked canvases when the job is idle, after the interval.
  art::ServiceRegistry::instance().create("RootDisplay",
                                          fhicl::ParameterSet::make("max_paints_per_s: 20"));
  EXPECT_EQ(trevan::display::max_paints_per_s(), 20);
  for (int i = 0; i < 100 && painted.size() == 1u; ++i) {
    gSystem->Sleep(10);
    idle();
  }
  EXPECT_EQ(painted.size(), 2u);
  trevan::display::set_max_paints_per_s(0.1);
  repaint();
  EXPECT_EQ(painted.size(), 2u);
  end_run();
  EXPECT_EQ(painted.size(), 3u) << "the run's end paints what is marked";
  trevan::display::unwatch_repaints(id);
  trevan::display::set_max_paints_per_s(0);

  art::ServiceRegistry::instance().reset();
  for (char const* bad : { "max_paints_per_s: -1", "max_paints_per_s: 1e6" }) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(
      art::ServiceRegistry::instance().create("RootDisplay", fhicl::ParameterSet::make(bad)),
      cet::exception);
    art::ServiceRegistry::instance().reset();
  }
}

// A long waveform is painted through the minimum and maximum of each screen column; the
// module's graph keeps every point, and its next Draw puts it back in the pad.
TEST_F(Display, LongGraphsArePaintedAsTheirEnvelope)
{
  TCanvas canvas{ "wf0V1720", "", 1 };
  canvas.Divide(2, 1, 0.01, 0.01, 0);
  int const n = 110000;
  TGraph graph{ n };
  graph.SetTitle("Ch 0 for V1720");
  graph.SetLineColor(4);
  for (int i = 0; i < n; ++i)
    graph.SetPoint(i, 4.0 * (i - 20000), 3800 + ((i * 7919) % 31) - 15 + (i == 54321 ? -900 : 0));
  graph.GetXaxis()->SetTitle("time from the trigger (ns)");
  graph.GetYaxis()->SetRangeUser(2800, 3900);
  TGraph small{ 1000 };
  for (int i = 0; i < 1000; ++i)
    small.SetPoint(i, i, i % 10);
  canvas.cd(1);
  graph.Draw("AL+");
  canvas.cd(2);
  small.Draw("AL+");
  trevan::display::set_max_paints_per_s(0);
  trevan::display::request_paint(canvas);

  auto* shown = first_drawn<TGraph>(canvas, 1);
  ASSERT_NE(shown, nullptr);
  EXPECT_NE(shown, &graph) << "painted through a stand-in";
  EXPECT_LT(shown->GetN(), 2500);
  EXPECT_EQ(graph.GetN(), n) << "the module keeps every point";
  EXPECT_EQ(first_drawn<TGraph>(canvas, 2), &small) << "a short graph is painted as it is";
  // What the eye sees is the same: the extremes, the extent, the title, line and axes.
  double const* y = shown->GetY();
  EXPECT_EQ(*std::min_element(y, y + shown->GetN()),
            *std::min_element(graph.GetY(), graph.GetY() + n));
  EXPECT_LT(*std::min_element(y, y + shown->GetN()), 3000) << "the one deep sample is shown";
  EXPECT_EQ(*std::max_element(y, y + shown->GetN()),
            *std::max_element(graph.GetY(), graph.GetY() + n));
  EXPECT_EQ(shown->GetX()[0], graph.GetX()[0]);
  EXPECT_EQ(shown->GetX()[shown->GetN() - 1], graph.GetX()[n - 1]);
  EXPECT_STREQ(shown->GetTitle(), "Ch 0 for V1720");
  EXPECT_EQ(shown->GetLineColor(), 4);
  EXPECT_STREQ(shown->GetXaxis()->GetTitle(), "time from the trigger (ns)");
  EXPECT_EQ(shown->GetHistogram()->GetMinimumStored(), 2800);
  Picture const before = [&] {
    trevan::display::save_canvases(dir_);
    return read_picture(dir_ / "wf0V1720.png");
  }();
  EXPECT_TRUE(before.whole);

  canvas.cd(1);
  graph.Draw("AL+");
  EXPECT_EQ(first_drawn<TGraph>(canvas, 1), &graph) << "the module's Draw puts its graph back";
}

TEST_F(Display, WindowEventsAreHandledWhenTheJobIsIdle)
{
  if (trevan::display::batch()) GTEST_SKIP() << "no display";
  art::ServiceRegistry::instance().create("RootDisplay", {});
  TCanvas canvas{ "resized", "", 1 };
  auto* window = dynamic_cast<TRootCanvas*>(canvas.GetCanvasImp());
  ASSERT_NE(window, nullptr);
  // Handles the events of opening the window first, so that a later change of width comes from the
  // resize.
  idle();
  UInt_t const width = canvas.GetWw();
  // The X server resizes the window; ROOT learns of it only by handling the window's events.
  gVirtualX->ResizeWindow(window->GetId(), width + 200, canvas.GetWh() + 100);
  // Sends the request and waits until the X server has processed it.
  gVirtualX->Update(1);
  for (int i = 0; i < 100 && canvas.GetWw() == width; ++i) {
    gSystem->Sleep(20);
    idle();
  }
  // Growth is enough: the canvas need not be as wide as its window.
  EXPECT_GT(canvas.GetWw(), width);
}
