// A canvas opened on a (virtual) X display is a real window: its implementation is a
// TRootCanvas, a TGMainFrame that can be told to ignore the window manager's close request.
// Runs under scripts/with-xvfb (CTest does that).

#include <GuiTypes.h>
#include <TApplication.h>
#include <TCanvas.h>
#include <TH1F.h>
#include <TROOT.h>
#include <TRootCanvas.h>
#include <TSystem.h>
#include <TVirtualX.h>

#include <gtest/gtest.h>

#include "test/common/LiveWindows.h"

#include <cstdlib>

using trevan::test::send_close_request;

namespace {

  bool canvas_exists(char const* name)
  {
    return gROOT->GetListOfCanvases()->FindObject(name) != nullptr;
  }

  class Canvas : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite()
    {
      if (!gApplication) new TApplication("test_root_canvas", nullptr, nullptr);
    }
    void SetUp() override
    {
      if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY; run under scripts/with-xvfb";
    }
  };

}

TEST_F(Canvas, OpensARootCanvasWindowThatCanIgnoreCloseRequests)
{
  ASSERT_FALSE(gROOT->IsBatch()) << "ROOT fell back to batch mode although DISPLAY is set";

  auto* canvas = new TCanvas("c_keep", "", 1);
  canvas->cd();
  TH1F h{ "h_keep", "", 10, 0., 1. };
  h.Fill(0.5);
  h.Draw();
  canvas->Modified();
  canvas->Update();

  auto* window = dynamic_cast<TRootCanvas*>(canvas->GetCanvasImp());
  ASSERT_TRUE(window != nullptr) << "canvas implementation is not a TRootCanvas";
  TGMainFrame* frame = window;
  ASSERT_NE(frame->GetId(), 0u) << "no X window behind the canvas";
  frame->DontCallClose();

  send_close_request(*frame);
  EXPECT_TRUE(canvas_exists("c_keep")) << "the close request destroyed the canvas";
  delete canvas;
}

TEST_F(Canvas, WithoutDontCallCloseACloseRequestClosesTheCanvas)
{
  // The control case: the same request closes an ordinary canvas, so the test above shows
  // DontCallClose at work rather than a request that does nothing.
  auto* canvas = new TCanvas("c_close", "", 1);
  auto* window = dynamic_cast<TRootCanvas*>(canvas->GetCanvasImp());
  ASSERT_TRUE(window != nullptr);
  send_close_request(*window);
  EXPECT_FALSE(canvas_exists("c_close"));
}
