#ifndef test_ArtModules_MonitorFixture_h
#define test_ArtModules_MonitorFixture_h

// What the live monitors' tests share: a ROOT application (real windows under Xvfb), runs and
// events driven through a monitor module with chosen fragment collections, and the canvases,
// pads and drawn objects that the module left on screen.

#include "ModuleHarness.h"

#include "art/Framework/Core/ModuleBase.h"
#include "art/Framework/Principal/EventPrincipal.h"
#include "artdaq-core/Data/Fragment.hh"

#include <GuiTypes.h>
#include <TApplication.h>
#include <TCanvas.h>
#include <TList.h>
#include <TROOT.h>
#include <TRootCanvas.h>
#include <TSystem.h>
#include <TVirtualPad.h>
#include <TVirtualX.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace trevan::test::monitors {

  using Fragments = std::vector<artdaq::Fragment>;

  // One collection of an event: label, instance and fragments.
  struct Collection
  {
    std::string label;
    std::string instance;
    Fragments fragments;
  };

  inline void ensure_application()
  {
    if (!gApplication) new TApplication("trevan_monitor_test", nullptr, nullptr);
  }

  // Base fixture: skips without a display (the tests look at real windows).
  class MonitorWindows : public ::testing::Test
  {
  protected:
    static void SetUpTestSuite() { ensure_application(); }
    void SetUp() override
    {
      if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY; run under scripts/with-xvfb";
      ASSERT_FALSE(gROOT->IsBatch()) << "ROOT fell back to batch mode although DISPLAY is set";
    }
  };

  inline void begin_run(art::ModuleBase& module, art::RunNumber_t run)
  {
    art::RunPrincipal rp{ art::RunID{ run } };
    module.doBeginRun(rp);
  }

  inline void run_event(art::ModuleBase& module, std::vector<Collection> const& collections,
                        art::RunNumber_t run = 1, art::EventNumber_t number = 1)
  {
    art::EventPrincipal ep{ art::EventID{ run, 0, number } };
    for (auto const& c : collections)
      ep.put(std::make_unique<Fragments>(c.fragments), c.label, c.instance, "DAQ");
    module.doEvent(ep);
  }

  inline TCanvas* find_canvas(char const* name)
  {
    return dynamic_cast<TCanvas*>(gROOT->GetListOfCanvases()->FindObject(name));
  }

  inline TVirtualPad& pad(TCanvas& canvas, int number)
  {
    auto* p = canvas.GetPad(number);
    if (!p) throw std::runtime_error{ "canvas has no pad " + std::to_string(number) };
    return *p;
  }

  // The objects of type T drawn in a pad, in drawing order.
  template<class T>
  std::vector<T*> drawn(TVirtualPad& pad)
  {
    std::vector<T*> found;
    for (auto* object : *pad.GetListOfPrimitives())
      if (auto* t = dynamic_cast<T*>(object)) found.push_back(t);
    return found;
  }

  inline int pad_count(TCanvas& canvas)
  {
    return static_cast<int>(drawn<TVirtualPad>(canvas).size());
  }

  // Sends the canvas's window the close request a window manager sends, lets ROOT act on it,
  // and tells whether the canvas is still there.
  inline bool survives_close_request(TCanvas& canvas)
  {
    std::string const name = canvas.GetName();
    auto* window = dynamic_cast<TRootCanvas*>(canvas.GetCanvasImp());
    if (!window) return false;
    Event_t event{};
    event.fType = kClientMessage;
    event.fFormat = 32;
    event.fWindow = window->GetId();
    event.fUser[0] = static_cast<Long_t>(gWM_DELETE_WINDOW);
    window->HandleClientMessage(&event);
    for (int i = 0; i < 20; ++i) {
      gSystem->Sleep(10);
      gSystem->ProcessEvents();
    }
    return find_canvas(name.c_str()) != nullptr;
  }

  // Replaces std::cerr's buffer while it lives.
  class CerrCapture
  {
  public:
    CerrCapture()
      : old_{ std::cerr.rdbuf(buffer_.rdbuf()) }
    {
    }
    ~CerrCapture() { std::cerr.rdbuf(old_); }
    CerrCapture(CerrCapture const&) = delete;
    CerrCapture& operator=(CerrCapture const&) = delete;
    std::string text() const { return buffer_.str(); }

  private:
    std::ostringstream buffer_;
    std::streambuf* old_;
  };

} // namespace trevan::test::monitors

#endif
