#ifndef trevan_test_common_LiveWindows_h
#define trevan_test_common_LiveWindows_h

// Looking at live ROOT canvases from a test: find them, ask what their pads hold, send their
// window the close request a window manager sends, and see whether a module repainted them.

#include <GuiTypes.h>
#include <TCanvas.h>
#include <TGFrame.h>
#include <TList.h>
#include <TROOT.h>
#include <TRootCanvas.h>
#include <TSystem.h>
#include <TVirtualX.h>

#include <string>

namespace trevan::test {

  inline TCanvas* find_canvas(std::string const& name)
  {
    return dynamic_cast<TCanvas*>(gROOT->GetListOfCanvases()->FindObject(name.c_str()));
  }

  // Number of pads a divided canvas holds.
  inline int pad_count(TCanvas& canvas)
  {
    int n = 0;
    while (canvas.GetPad(n + 1))
      ++n;
    return n;
  }

  // The object named `name` drawn in pad `pad` of canvas (0: the canvas itself), or nullptr.
  template<class T>
  T* drawn_in(TCanvas& canvas, int pad, std::string const& name)
  {
    TVirtualPad* p = pad == 0 ? &canvas : canvas.GetPad(pad);
    if (!p) return nullptr;
    return dynamic_cast<T*>(p->GetListOfPrimitives()->FindObject(name.c_str()));
  }

  // The first object of type T drawn in pad `pad` of canvas, or nullptr.
  template<class T>
  T* first_drawn(TCanvas& canvas, int pad)
  {
    TVirtualPad* p = pad == 0 ? &canvas : canvas.GetPad(pad);
    if (!p) return nullptr;
    for (TObject* o : *p->GetListOfPrimitives())
      if (auto* t = dynamic_cast<T*>(o)) return t;
    return nullptr;
  }

  // Sends the window the message a window manager sends when the user closes it, then lets
  // ROOT act on it (ROOT tears a closed canvas down from a short timer).
  inline void send_close_request(TGMainFrame& frame)
  {
    Event_t event{};
    event.fType = kClientMessage;
    event.fFormat = 32;
    event.fWindow = frame.GetId();
    event.fUser[0] = static_cast<Long_t>(gWM_DELETE_WINDOW);
    frame.HandleClientMessage(&event);
    for (int i = 0; i < 20; ++i) {
      gSystem->Sleep(10);
      gSystem->ProcessEvents();
    }
  }

  // Marks every pad of a canvas modified; a repaint (Update) clears the marks again, so
  // repainted() afterwards tells whether the module repainted the canvas meanwhile.
  class RepaintWatch
  {
  public:
    explicit RepaintWatch(TCanvas& canvas)
      : canvas_{ canvas }
    {
      for (int i = 1; i <= pad_count(canvas); ++i)
        canvas.GetPad(i)->Modified(true);
      canvas.Modified(true);
    }
    bool repainted() const
    {
      for (int i = 1; i <= pad_count(canvas_); ++i)
        if (canvas_.GetPad(i)->IsModified()) return false;
      return !canvas_.IsModified();
    }

  private:
    TCanvas& canvas_;
  };

}

#endif
