// ProductDump: a test analyzer that writes, for every event, one JSON line with every member of
// every product the event holds, as our C++ reads them: the reconstruction records
// (Waveforms, Clusters, RunInfo), the path decisions (TriggerResults of each process) and the
// raw fragments of each board type, both as stored (header members and 64-bit words) and as
// the overlays read them (board, channels and samples; trigger class, GPS time, live time; TDC
// hits). The Python reader's test compares its arrays with these lines.
//
// Parameters: fileName (required).

#include "ArtModules/OnlineEvent.hh"
#include "Data/V1190Fragment.hh"
#include "Data/V1495Fragment.hh"
#include "Data/V172xFragment.hh"

#include "art/Framework/Core/EDAnalyzer.h"
#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Principal/Event.h"
#include "art/Framework/Principal/Handle.h"
#include "artdaq-core/Data/Fragment.hh"
#include "canvas/Persistency/Common/TriggerResults.h"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"

#include <charconv>
#include <fstream>
#include <string>
#include <vector>

namespace trevan::test {

  namespace {

    // Shortest text that reads back as the same number.
    template<class T>
    std::string num(T v)
    {
      // A double in shortest form takes at most 24 characters, so 64 leave ample room.
      // std::to_chars() writes no terminating zero, hence the string built from the pointer range,
      // and it ignores the locale.
      char buf[64];
      auto const r = std::to_chars(buf, buf + sizeof buf, v);
      return std::string(buf, r.ptr);
    }

    // Takes a half-open range: the values 1, 2, 3 give [1,2,3], and begin equal to end gives [].
    template<class T>
    std::string list(T const* begin, T const* end)
    {
      std::string s = "[";
      for (auto* p = begin; p != end; ++p)
        s += (p == begin ? "" : ",") + num(*p);
      return s + "]";
    }

    template<class T>
    std::string list(std::vector<T> const& v)
    {
      return list(v.data(), v.data() + v.size());
    }

    // Adds the quotes and escapes nothing, so it is meant for plain names without quotes,
    // backslashes or control characters.
    std::string quoted(std::string const& s)
    {
      return "\"" + s + "\"";
    }

    std::string waveforms(zorv::Online::Waveforms const& w)
    {
      std::string s = "{\"wf\":[";
      // The position in the outer array is the channel number. A channel without samples is
      // written as [], so the ones after it keep their places.
      for (int ch = 0; ch < 40; ++ch)
        s += (ch ? "," : "") + list(w.wf[ch]);
      s += "],\"times_ns\":" + list(w.times_ns) + ",\"sum\":" + list(w.sum) +
           ",\"sample_ns\":" + num(w.sample_ns) + ",\"pre_samples\":" + num(w.pre_samples) +
           ",\"post_samples\":" + num(w.post_samples) + "}";
      return s;
    }

    std::string clusters(zorv::Online::Clusters const& c)
    {
      std::string s = "{\"gps_time\":" + num(c.gps_time) + ",\"clusters\":[";
      // The loop has no index, so this flag decides whether a comma comes before the object.
      bool first = true;
      for (auto const& k : c.clusters) {
        s += first ? "{" : ",{";
        first = false;
        s += "\"start_time_ns\":" + num(k.start_time_ns) +
             ",\"stop_time_ns\":" + num(k.stop_time_ns) + ",\"cluster_rep\":" + num(k.cluster_rep) +
             ",\"mean_time_ns\":" + num(k.mean_time_ns) + ",\"rms_time_ns\":" + num(k.rms_time_ns) +
             ",\"charge\":" + num(k.charge) + ",\"abs_charge\":" + num(k.abs_charge) +
             ",\"psd\":" + list(k.psd, k.psd + 9) + ",\"peaks\":[";
        // One operand has to be a std::string here, since two plain character pointers cannot be
        // added.
        for (std::size_t i = 0; i < k.peaks.size(); ++i)
          s += (i ? "," : "") + std::string{ "{\"time_ns\":" } + num(k.peaks[i].time_ns) +
               ",\"height\":" + num(k.peaks[i].height) + "}";
        s += "],\"pmts\":[";
        // All 40 entries are written, also those without charge, so the position gives the
        // channel.
        for (int ch = 0; ch < 40; ++ch) {
          auto const& p = k.pmts[ch];
          s += (ch ? "," : "") + std::string{ "{\"charge\":" } + num(p.charge) +
               ",\"abs_charge\":" + num(p.abs_charge) + ",\"psd\":" + list(p.psd, p.psd + 9) + "}";
        }
        s += "]}";
      }
      return s + "]}";
    }

    std::string runinfo(zorv::Online::RunInfo const& r)
    {
      return "{\"run_number\":" + num(r.run_number) + ",\"event_number\":" + num(r.event_number) +
             ",\"run_time_s\":" + num(r.run_time_s) + ",\"live_time_s\":" + num(r.live_time_s) +
             ",\"n_events\":" + num(r.n_events) + "}";
    }

    // Returns the members without the enclosing braces, so that digitizer(), trigger() and tdc()
    // can put them first in their own objects.
    std::string stored(artdaq::Fragment const& f)
    {
      // All 64-bit words: metadata first, then the payload.
      std::vector<std::uint64_t> words(f.sizeOfMetadata() + f.dataSize());
      // The payload lies directly behind the metadata, so one copy starting at the metadata covers
      // both: with 2 metadata words and 10 data words it takes 12. The metadata_words value lets a
      // reader split them again.
      if (f.hasMetadata())
        std::copy_n(reinterpret_cast<std::uint64_t const*>(f.metadata<std::uint64_t>()),
                    words.size(), words.begin());
      else
        std::copy(f.dataBegin(), f.dataEnd(), words.begin());
      return "\"sequence_id\":" + num(f.sequenceID()) + ",\"fragment_id\":" + num(f.fragmentID()) +
             ",\"type\":" + num(int(f.type())) + ",\"timestamp\":" + num(f.timestamp()) +
             ",\"metadata_words\":" + num(f.sizeOfMetadata()) + ",\"vals\":" + list(words);
    }

    std::string digitizer(artdaq::Fragment const& f)
    {
      zorv::V172xFragment const v{ f };
      std::string s =
        "{" + stored(f) + ",\"board_id\":" + num(int(v.board_id())) + ",\"channel\":[";
      std::string samples = "[";
      bool first = true;
      // Both lists grow together, so entry i of one belongs to entry i of the other, and one flag
      // serves the commas of both. Channels that are not present are left out: board 1 with
      // channels 0 and 3 gives [8,11].
      for (int ch = 0; ch < 8; ++ch) {
        if (!v.channel_present(ch)) continue;
        s += (first ? "" : ",") + num(v.board_id() * 8 + ch);
        samples += (first ? "" : ",") + list(v.chDataBegin(ch), v.chDataEnd(ch));
        first = false;
      }
      return s + "],\"samples\":" + samples + "]}";
    }

    std::string trigger(artdaq::Fragment const& f)
    {
      zorv::V1495Fragment const v{ f };
      std::string s =
        "{" + stored(f) + ",\"trigger_type\":" + num(int(v.trigger_type())) +
        ",\"trigger_counter\":" + num(v.trigger_counter()) +
        ",\"gps_coarse_s\":" + num(v.gps_coarse_s()) +
        ",\"gps_fine_20ns\":" + num(v.gps_fine_20ns()) +
        ",\"tpc_digital_sum\":" + num(v.tpc_digital_sum()) +
        ",\"live_time_100ns\":" + num(v.live_time_100ns()) +
        ",\"incremental_inhibit_time_100ns\":" + num(v.incremental_inhibit_time_100ns());
      // The trigger time exists just in the metadata; without it the key is left out and not set
      // to zero.
      if (f.hasMetadata()) {
        auto const* md = f.metadata<zorv::V1495Fragment::metadata>();
        // Widened before multiplying, so the microseconds cannot overflow a narrower type: 2 s and
        // 5 us give 2000005.
        s += ",\"trigger_time_us\":" +
             num(static_cast<long long>(md->trigger_time.tv_sec) * 1000000LL +
                 static_cast<long long>(md->trigger_time.tv_usec));
      }
      return s + "}";
    }

    std::string tdc(artdaq::Fragment const& f)
    {
      zorv::V1190Fragment const v{ f };
      // Parallel lists of equal length: each measurement word adds one value to all three, so
      // index i describes one hit.
      std::vector<int> channel, trailing, measurement;
      for (auto const* w = v.dataBegin(); w != v.dataEnd(); ++w) {
        // Words of other types carry no hit and are passed over here; they still appear in the raw
        // words from stored().
        if (w->type() != zorv::V1190Fragment::Word::measurement_w) continue;
        channel.push_back(w->channel());
        trailing.push_back(w->trailing_edge());
        measurement.push_back(static_cast<int>(w->measurement()));
      }
      return "{" + stored(f) + ",\"hit_channel\":" + list(channel) +
             ",\"hit_trailing_edge\":" + list(trailing) +
             ",\"hit_measurement\":" + list(measurement) + "}";
    }

  }

  class ProductDump : public art::EDAnalyzer
  {
  public:
    explicit ProductDump(fhicl::ParameterSet const& ps)
      : art::EDAnalyzer{ ps }
      , out_{ ps.get<std::string>("fileName") }
    {
      // Thrown from the constructor, so an output file that cannot be opened is reported before
      // any event is analyzed.
      if (!out_) throw cet::exception("ProductDump") << "cannot write the dump file";
    }

    // Builds the line in memory and writes it in one go at the end. A product that is not found
    // leaves its key out, so a reader can tell it from an empty one.
    void analyze(art::Event const& event) override
    {
      std::string line = "{\"event\":" + num(event.event()) + ",\"run\":" + num(event.run());
      // The handle is declared inside the condition, so it lives for this one statement and the
      // same name can be used again below.
      if (art::Handle<zorv::Online::Waveforms> h; event.getByLabel("waveform", "", h))
        line += ",\"waveform\":" + waveforms(*h);
      if (art::Handle<zorv::Online::Clusters> h; event.getByLabel("cluster", "", h))
        line += ",\"cluster\":" + clusters(*h);
      if (art::Handle<zorv::Online::RunInfo> h; event.getByLabel("runinfo", "", h))
        line += ",\"runinfo\":" + runinfo(*h);
      // The first element spells out std::pair and thereby fixes the type of the list; the other
      // braces are converted to it. This works because the three functions have the same
      // signature.
      for (auto const& [board, format] :
           { std::pair{ "V1720", &digitizer }, { "V1495", &trigger }, { "V1190", &tdc } }) {
        art::Handle<std::vector<artdaq::Fragment>> h;
        // No product means no key, while a product with no fragments gives an empty array.
        if (!event.getByLabel("daq", board, h)) continue;
        line += std::string{ ",\"" } + board + "\":[";
        for (std::size_t i = 0; i < h->size(); ++i)
          line += (i ? "," : "") + format((*h)[i]);
        line += "]";
      }
      // This key is written for every event; with neither process found it holds {}.
      line += ",\"TriggerResults\":{";
      bool first = true;
      // The module label is the same for both processes, so the process name has to select the
      // product.
      for (auto const* process : { "LIVETIME", "RECO" }) {
        art::Handle<art::TriggerResults> h;
        if (!event.getByLabel(art::InputTag{ "TriggerResults", "", process }, h)) continue;
        std::string paths = "[";
        for (std::size_t i = 0; i < h->paths.size(); ++i)
          paths += (i ? "," : "") + quoted(h->paths[i]);
        // Copied to int so that the states go through num() as plain numbers.
        std::vector<int> state(h->state.begin(), h->state.end());
        line += (first ? "" : ",") + quoted(process) + ":{\"paths\":" + paths +
                "],\"state\":" + list(state) + "}";
        first = false;
      }
      // The first brace closes TriggerResults, the second the event.
      out_ << line << "}}\n";
    }

  private:
    std::ofstream out_;
  };

}

// Exports the factory function that the plug-in loader looks up; without it the class could not be
// named as a module_type.
DEFINE_ART_MODULE(trevan::test::ProductDump)
