// The runtime side of the three module kinds: wrap the principal in the view the module
// expects, call it, and keep its products only when it returned normally.

#include "art/Framework/Core/EDAnalyzer.h"
#include "art/Framework/Core/EDFilter.h"
#include "art/Framework/Core/EDProducer.h"

namespace art {

  namespace {
    // Shared body of the do* methods below. The caller names View; the other types are deduced. If
    // f throws, the exception passes straight to the runtime and commit() is skipped.
    template<class View, class Principal, class F>
    auto call(ModuleBase const& m, Principal& p, F&& f, bool with_products)
    {
      // The view gets a pointer to the module's own declaration list, or null when the module kind
      // may not add products.
      View view{ p, m.moduleDescription(), with_products ? &m.producedProducts() : nullptr };
      // A void result cannot be stored in a variable, so the two cases are split at compile time.
      if constexpr (std::is_void_v<decltype(f(view))>) {
        f(view);
        view.commit();
      } else {
        // The result is held until commit() is done. Products are therefore committed whatever its
        // value, including a filter's false.
        auto r = f(view);
        view.commit();
        return r;
      }
    }
  }

  void EDProducer::doBeginRun(RunPrincipal& rp)
  {
    // The lambda leads to the virtual hook, so the derived module's override runs.
    call<Run>(
      *this, rp, [this](Run& r) { beginRun(r); }, true);
  }
  void EDProducer::doEndRun(RunPrincipal& rp)
  {
    call<Run>(
      *this, rp, [this](Run& r) { endRun(r); }, true);
  }
  void EDProducer::doBeginSubRun(SubRunPrincipal& sp)
  {
    call<SubRun>(
      *this, sp, [this](SubRun& s) { beginSubRun(s); }, true);
  }
  void EDProducer::doEndSubRun(SubRunPrincipal& sp)
  {
    call<SubRun>(
      *this, sp, [this](SubRun& s) { endSubRun(s); }, true);
  }
  bool EDProducer::doEvent(EventPrincipal& ep)
  {
    call<Event>(
      *this, ep, [this](Event& e) { produce(e); }, true);
    // A producer cannot reject an event; it either returns true or throws.
    return true;
  }

  void EDFilter::doBeginRun(RunPrincipal& rp)
  {
    // The lambda returns beginRun()'s bool, but the value that call() hands back is discarded
    // here, as in the other three run and subrun methods of EDFilter.
    call<Run>(
      *this, rp, [this](Run& r) { return beginRun(r); }, true);
  }
  void EDFilter::doEndRun(RunPrincipal& rp)
  {
    call<Run>(
      *this, rp, [this](Run& r) { return endRun(r); }, true);
  }
  void EDFilter::doBeginSubRun(SubRunPrincipal& sp)
  {
    call<SubRun>(
      *this, sp, [this](SubRun& s) { return beginSubRun(s); }, true);
  }
  void EDFilter::doEndSubRun(SubRunPrincipal& sp)
  {
    call<SubRun>(
      *this, sp, [this](SubRun& s) { return endSubRun(s); }, true);
  }
  bool EDFilter::doEvent(EventPrincipal& ep)
  {
    // The one place where a hook's own result is passed on: it becomes the module's decision on
    // the event.
    return call<Event>(
      *this, ep, [this](Event& e) { return filter(e); }, true);
  }

  void EDAnalyzer::doBeginRun(RunPrincipal& rp)
  {
    // The const parameter limits the hook to the view's const interface, and false withholds the
    // product list. commit() is still called.
    call<Run>(
      *this, rp, [this](Run const& r) { beginRun(r); }, false);
  }
  void EDAnalyzer::doEndRun(RunPrincipal& rp)
  {
    call<Run>(
      *this, rp, [this](Run const& r) { endRun(r); }, false);
  }
  void EDAnalyzer::doBeginSubRun(SubRunPrincipal& sp)
  {
    call<SubRun>(
      *this, sp, [this](SubRun const& s) { beginSubRun(s); }, false);
  }
  void EDAnalyzer::doEndSubRun(SubRunPrincipal& sp)
  {
    call<SubRun>(
      *this, sp, [this](SubRun const& s) { endSubRun(s); }, false);
  }
  bool EDAnalyzer::doEvent(EventPrincipal& ep)
  {
    call<Event>(
      *this, ep, [this](Event const& e) { analyze(e); }, false);
    return true;
  }

}
