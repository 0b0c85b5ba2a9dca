// An analyzer as art users write their own: it books a histogram, a histogram in a folder of
// its own, a tree and a graph through the TFileService when it is built, and fills them with
// each event's number. With throw_at, it fails on that event.

#include "art/Framework/Core/EDAnalyzer.h"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Principal/Event.h"
#include "art/Framework/Services/Registry/ServiceHandle.h"
#include "art_root_io/TFileService.h"
#include "cetlib_except/exception.h"

#include <TGraph.h>
#include <TH1F.h>
#include <TH1I.h>
#include <TTree.h>

namespace tfs {

  class TfsFiller : public art::EDAnalyzer
  {
  public:
    explicit TfsFiller(fhicl::ParameterSet const& ps)
      : EDAnalyzer{ ps }
      , throw_at_{ ps.get<unsigned>("throw_at", 0) }
    {
      art::ServiceHandle<art::TFileService> tfs;
      events_ = tfs->make<TH1F>("events", "event numbers;event;entries", 10, 0.5, 10.5);
      auto const sub = tfs->mkdir("detail", "the details");
      twice_ = sub.make<TH1I>("twice", "twice the event number", 20, 0.5, 20.5);
      tree_ = tfs->make<TTree>("numbers", "one entry per event");
      tree_->Branch("event", &event_);
      graph_ = tfs->makeAndRegister<TGraph>("trend", "event against entry");
    }

    void analyze(art::Event const& e) override
    {
      if (e.event() == throw_at_) throw cet::exception("BadData") << "planned failure";
      event_ = static_cast<int>(e.event());
      events_->Fill(event_);
      twice_->Fill(2 * event_);
      tree_->Fill();
      graph_->AddPoint(graph_->GetN(), event_);
    }

  private:
    unsigned throw_at_;
    TH1F* events_;
    TH1I* twice_;
    TTree* tree_;
    TGraph* graph_;
    int event_ = 0;
  };

}

DEFINE_ART_MODULE(tfs::TfsFiller)
