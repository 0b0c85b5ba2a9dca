// StreamInput: a source that subscribes to a StreamOutput's live event stream (StreamFormat.h)
// and hands its events to the job.
//
// Parameters: address ["tcp://127.0.0.1:5556"], silence_s [10]: a run ends for this job when no
// event came for that long, end_at_end_of_data [false]: end the job when the publisher ends its
// job (otherwise wait for the next publisher), trigger_classes [[]: every class; else names
// such as "tpc", "laser"], prescale [1: every selected event; n: every n-th], queue_messages
// [20], max_message_MB [256], nice [10]: how much lower than its start the whole monitoring job
// runs (a nice increment, 0 to 19; on a busy machine the data taking keeps the processor, the
// monitors take what is left), and for an address off this machine curve_secret_key_file and
// curve_server_key_file (StreamSecurity.h). maxEvents is the runtime's.
//
// Runs follow the data: the job begins the run of the first event it receives (also in the
// middle of a run) and ends it when the publisher ends it, when an event of another run or of a
// restarted publisher comes, or after silence_s without an event, so that its end-of-run work
// always happens. The publisher numbers its events; the gaps are the events this job missed
// (its queue was full while it was busy or stopped), counted per run and reported at each run's
// end and in the summary at the end of the job. Messages that are not what they claim are
// counted and dropped, logged once per run. While waiting, the job's idle work goes on.
// ZeroMQ reconnects by itself when the publisher restarts.

#include "Priority.h"
#include "StreamFormat.h"
#include "StreamProducts.h"
#include "StreamSecurity.h"
#include "art/Framework/Core/PluginDescription.h"

#include "Data/V1495Fragment.hh"
#include "art/Framework/Core/InputSourceMacros.h"
#include "art/Framework/Services/Registry/StatusBoard.h"
#include "artdaq-core/Data/Fragment.hh"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"
#include "messagefacility/MessageLogger/MessageLogger.h"

#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace trevan::stream {

  namespace {

    using clock = std::chrono::steady_clock;

    std::map<std::string, unsigned> const& trigger_class_codes()
    {
      static std::map<std::string, unsigned> const codes{
        { "tpc_high", zorv::V1495Fragment::tpc_high }, { "laser", zorv::V1495Fragment::laser },
        { "external", zorv::V1495Fragment::external }, { "pulser", zorv::V1495Fragment::pulser },
        { "random", zorv::V1495Fragment::random },     { "tpc_low", zorv::V1495Fragment::tpc_low },
        { "tpc", zorv::V1495Fragment::tpc },           { "veto_ls", zorv::V1495Fragment::veto_ls },
        { "veto_cw", zorv::V1495Fragment::veto_cw }
      };
      return codes;
    }

  }

  class StreamInput : public art::InputSource
  {
  public:
    StreamInput(fhicl::ParameterSet const& ps, art::InputSourceDescription const&);
    ~StreamInput() override;

    std::unique_ptr<art::EventPrincipal> readNext() override;
    bool continuesAfterRunEnd() override { return continues_; }
    void endJob() override;

  private:
    // What this job saw of one run of the stream.
    struct RunStats
    {
      std::uint32_t run = 0;
      std::uint32_t joined_at = 1; // the index in the run of the first event received
      long delivered = 0, not_selected = 0, missed = 0, malformed = 0;
      std::string ended; // how it ended; empty while open
      bool malformed_logged = false;
    };

    // What a message asks of readNext.
    enum class Step
    {
      none,      // nothing for the job
      event,     // an event is ready (event_)
      run_ended, // the job's run ends; more follows
      end        // the end of the input
    };
    Step handle(std::span<std::byte const> bytes);
    Step handleEvent(Message const& m);
    // Ends the stream's open run (its stats), with the events it missed at its end.
    void closeStreamRun(std::string const& how, long tail_missed);
    // Whether the job must end its run before an event of `run` from `stream` can follow.
    Step endJobRun();
    bool selected(Message const& m);
    void malformed(std::string const& what);
    RunStats& stats();
    void reportRun(RunStats const& s) const;
    // The line of this stream on the job's status board (the web view's index): at most once a
    // second unless `now` is set, and whenever the job waits for data after a change.
    void publishStatus(bool now);
    clock::time_point last_status_{};
    bool status_changed_ = false;

    std::string address_;
    double silence_s_;
    bool end_at_end_of_data_;
    std::set<unsigned> classes_;
    long prescale_;
    Limits limits_;
    void* context_ = nullptr;
    void* socket_ = nullptr;
    ProductDecoder decoder_;

    // The stream as seen: its publisher, its last event's number, its open run (0: none).
    std::uint64_t stream_id_ = 0;
    std::uint64_t last_sequence_ = 0;
    std::uint32_t stream_run_ = 0;
    std::uint64_t ended_stream_id_ = 0; // the last publisher whose end of data came
    std::vector<RunStats> runs_;
    RunStats unattributed_; // malformed messages while no run was open
    long prescale_count_ = 0;
    // How long this job has been waiting without an event: the time between its looks at the
    // socket, each counted as at most 200 ms, so that time during which the job itself was
    // stopped (SIGSTOP, a debugger) is not taken for the publisher's silence.
    double silent_s_ = 0;
    clock::time_point last_look_ = clock::now();
    clock::time_point last_idle_ = clock::now();

    // The job's side: whether it has a run open, and which.
    bool job_run_open_ = false;
    std::uint32_t job_run_ = 0;
    std::unique_ptr<art::EventPrincipal> event_;   // ready to hand over
    std::unique_ptr<art::EventPrincipal> pending_; // to hand over after the job's run ended
    bool continues_ = false;
    bool ended_ = false;
  };

  StreamInput::StreamInput(fhicl::ParameterSet const& ps, art::InputSourceDescription const&)
    : address_{ ps.get<std::string>("address", "tcp://127.0.0.1:5556") }
    , silence_s_{ ps.get<double>("silence_s", 10.0) }
    , end_at_end_of_data_{ ps.get<bool>("end_at_end_of_data", false) }
    , prescale_{ ps.get<long>("prescale", 1) }
  {
    for (auto const& name : ps.get<std::vector<std::string>>("trigger_classes", {})) {
      auto const& codes = trigger_class_codes();
      auto const it = codes.find(name);
      if (it == codes.end()) {
        std::string known;
        for (auto const& [n, c] : codes)
          known += (known.empty() ? "" : ", ") + n;
        throw cet::exception("Configuration") << "StreamInput: trigger_classes names \"" << name
                                              << "\", which is no trigger class (" << known << ")";
      }
      classes_.insert(it->second);
    }
    if (prescale_ < 1)
      throw cet::exception("Configuration") << "StreamInput: prescale must be at least 1";
    if (!(silence_s_ > 0) || !std::isfinite(silence_s_))
      throw cet::exception("Configuration") << "StreamInput: silence_s must be above 0";
    int const queue = ps.get<int>("queue_messages", 20);
    if (queue < 1)
      throw cet::exception("Configuration") << "StreamInput: queue_messages must be at least 1";
    double const max_mb = ps.get<double>("max_message_MB", 256);
    if (!(max_mb >= 1 && max_mb <= 2000))
      throw cet::exception("Configuration") << "StreamInput: max_message_MB must be 1 to 2000";
    limits_.max_message_bytes = static_cast<std::size_t>(max_mb * (1 << 20));
    int const nice = ps.get<int>("nice", 10);
    check_nice_increment(nice, "StreamInput: nice");

    auto const secret_file = ps.get<std::string>("curve_secret_key_file", "");
    auto const server_file = ps.get<std::string>("curve_server_key_file", "");
    bool const curve = !secret_file.empty() || !server_file.empty();
    if (curve && (secret_file.empty() || server_file.empty()))
      throw cet::exception("Configuration")
        << "StreamInput: CURVE needs both curve_secret_key_file (this job's keys) and "
           "curve_server_key_file (the publisher's public key)";
    if (!curve && !is_local_address(address_))
      throw cet::exception("Configuration")
        << "StreamInput: address \"" << address_
        << "\" is on another machine; subscribing there needs curve_secret_key_file and "
           "curve_server_key_file (or an SSH tunnel to tcp://127.0.0.1:<port>)";
    if (curve && !has_curve())
      throw cet::exception("Configuration")
        << "StreamInput: this ZeroMQ library offers no CURVE security";

    context_ = zmq_ctx_new();
    socket_ = zmq_socket(context_, ZMQ_SUB);
    // A monitor started before its DAQ connects within a quarter second of the DAQ starting.
    int const zero = 0, reconnect_ms = 100, reconnect_max_ms = 250;
    std::int64_t const max_bytes = static_cast<std::int64_t>(limits_.max_message_bytes);
    zmq_setsockopt(socket_, ZMQ_RCVHWM, &queue, sizeof queue);
    zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof zero);
    zmq_setsockopt(socket_, ZMQ_MAXMSGSIZE, &max_bytes, sizeof max_bytes);
    zmq_setsockopt(socket_, ZMQ_RECONNECT_IVL, &reconnect_ms, sizeof reconnect_ms);
    zmq_setsockopt(socket_, ZMQ_RECONNECT_IVL_MAX, &reconnect_max_ms, sizeof reconnect_max_ms);
    if (curve) {
      auto keys = read_secret_key_file(secret_file);
      auto const server = read_public_key_file(server_file);
      zmq_setsockopt(socket_, ZMQ_CURVE_SERVERKEY, server.c_str(), 40);
      zmq_setsockopt(socket_, ZMQ_CURVE_PUBLICKEY, keys.public_key.c_str(), 40);
      zmq_setsockopt(socket_, ZMQ_CURVE_SECRETKEY, keys.secret_key.c_str(), 40);
      std::fill(keys.secret_key.begin(), keys.secret_key.end(), '\0');
    }
    zmq_setsockopt(socket_, ZMQ_SUBSCRIBE, "", 0);
    if (zmq_connect(socket_, address_.c_str()) != 0) {
      std::string const why = zmq_strerror(zmq_errno());
      zmq_close(socket_);
      zmq_ctx_term(context_);
      throw cet::exception("Configuration")
        << "StreamInput: cannot subscribe to \"" << address_ << "\": " << why;
    }
    mf::LogInfo("StreamInput") << "subscribed to " << address_ << (curve ? " (CURVE)" : "");
    // Every thread of the job, ZeroMQ's among them; those started later inherit it.
    if (auto const why = lower_this_process(nice); !why.empty())
      mf::LogWarning("StreamInput") << "this job keeps its priority: " << why;
    publishStatus(true);
  }

  StreamInput::~StreamInput()
  {
    art::StatusBoard::instance().set("Stream " + address_, "");
    if (socket_) zmq_close(socket_);
    if (context_) zmq_ctx_term(context_);
  }

  StreamInput::RunStats& StreamInput::stats()
  {
    if (stream_run_ != 0 && !runs_.empty()) return runs_.back();
    return unattributed_;
  }

  void StreamInput::malformed(std::string const& what)
  {
    auto& s = stats();
    ++s.malformed;
    status_changed_ = true;
    if (s.malformed_logged) return;
    s.malformed_logged = true;
    auto log = mf::LogWarning("StreamInput");
    log << "dropped a message from " << address_ << ": " << what;
    if (&s != &unattributed_)
      log << " (run " << s.run << "; further ones in this run are counted, not logged)";
    else
      log << " (further ones are counted, not logged)";
  }

  void StreamInput::reportRun(RunStats const& s) const
  {
    auto log = mf::LogInfo("StreamInput");
    log << "run " << s.run << " " << s.ended << ": " << s.delivered << " events delivered";
    if (s.not_selected) log << ", " << s.not_selected << " not selected";
    log << ", " << s.missed << " missed";
    if (s.malformed) log << ", " << s.malformed << " malformed messages dropped";
    if (s.joined_at > 1) log << " (joined at the run's event " << s.joined_at << ")";
  }

  void StreamInput::closeStreamRun(std::string const& how, long tail_missed)
  {
    if (stream_run_ == 0 || runs_.empty()) return;
    auto& s = runs_.back();
    s.missed += tail_missed;
    s.ended = how;
    reportRun(s);
    stream_run_ = 0;
    publishStatus(true);
  }

  void StreamInput::publishStatus(bool now)
  {
    auto const t = clock::now();
    status_changed_ = true;
    if (!now && t - last_status_ < std::chrono::seconds{ 1 }) return;
    last_status_ = t;
    status_changed_ = false;
    std::ostringstream line;
    if (runs_.empty()) {
      line << "waiting for the first event";
    } else {
      auto const& s = runs_.back();
      line << "run " << s.run << (s.ended.empty() ? "" : " " + s.ended) << ": " << s.delivered
           << " events delivered, " << s.missed << " missed";
      if (s.not_selected) line << ", " << s.not_selected << " not selected";
      if (s.malformed) line << ", " << s.malformed << " malformed messages dropped";
      if (s.joined_at > 1) line << " (joined at the run's event " << s.joined_at << ")";
    }
    long missed = 0;
    for (auto const& s : runs_)
      missed += s.missed;
    line << "; in this job " << missed << " events missed";
    art::StatusBoard::instance().set("Stream " + address_, line.str());
  }

  StreamInput::Step StreamInput::endJobRun()
  {
    if (!job_run_open_) return Step::none;
    job_run_open_ = false;
    return Step::run_ended;
  }

  bool StreamInput::selected(Message const& m)
  {
    if (!classes_.empty()) {
      // The trigger board's fragment says the class; an event without one is not selected.
      auto const it = std::find_if(m.products.begin(), m.products.end(), [](ProductView const& p) {
        return p.label == "daq" && p.instance == "V1495";
      });
      if (it == m.products.end()) return false;
      Message one{ m.header, { *it } };
      auto products = decoder_.decode(one);
      auto const* fragments = dynamic_cast<art::Wrapper<std::vector<artdaq::Fragment>> const*>(
        products.front().product.get());
      if (!fragments || fragments->product()->size() != 1) return false;
      auto const type = zorv::V1495Fragment{ fragments->product()->front() }.trigger_type();
      if (!classes_.count(type)) return false;
    }
    return prescale_count_++ % prescale_ == 0;
  }

  StreamInput::Step StreamInput::handleEvent(Message const& m)
  {
    auto const& h = m.header;
    bool const same_stream = stream_id_ == h.stream_id && last_sequence_ > 0;
    if (same_stream && h.sequence <= last_sequence_) {
      malformed("an event numbered " + std::to_string(h.sequence) + " after event " +
                std::to_string(last_sequence_) + " of the same publisher");
      return Step::none;
    }
    // The events published since the last one received, none of which came.
    long const gap = same_stream ? static_cast<long>(h.sequence - last_sequence_ - 1) : 0;
    bool const new_run = stream_run_ != h.run || !same_stream;
    if (new_run) {
      if (same_stream) {
        // The gap spans the old run's end and the new run's start, which the index tells apart.
        long const in_new = std::min<long>(gap, static_cast<long>(h.index_in_run) - 1);
        closeStreamRun("ended by its next run", gap - in_new);
        runs_.push_back(RunStats{});
        runs_.back().run = h.run;
        runs_.back().missed = in_new;
        runs_.back().joined_at = static_cast<std::uint32_t>(h.index_in_run - in_new);
      } else {
        closeStreamRun(stream_id_ ? "ended by a new publisher" : "ended", 0);
        runs_.push_back(RunStats{});
        runs_.back().run = h.run;
        runs_.back().joined_at = h.index_in_run;
      }
      if (h.index_in_run > 1 && runs_.back().joined_at > 1)
        mf::LogInfo("StreamInput") << "joining run " << h.run << " at its event " << h.index_in_run;
    } else {
      runs_.back().missed += gap;
    }
    stream_id_ = h.stream_id;
    last_sequence_ = h.sequence;
    stream_run_ = h.run;
    silent_s_ = 0;

    auto& s = runs_.back();
    std::unique_ptr<art::EventPrincipal> ep;
    try {
      if (!selected(m)) {
        ++s.not_selected;
      } else {
        auto products = decoder_.decode(m);
        ep = std::make_unique<art::EventPrincipal>(art::EventID{ h.run, h.subrun, h.event },
                                                   art::Timestamp{ h.time });
        for (auto& d : products)
          ep->putWrapped(std::move(d.product), *d.wrapper_type, d.class_name, d.label, d.instance,
                         d.process);
      }
    } catch (std::exception const& e) {
      malformed(std::string{ "event " } + std::to_string(h.event) + " of run " +
                std::to_string(h.run) + ": " + e.what());
      ep.reset();
    }

    // The job's run ends first when this event belongs to another run or another publisher.
    bool const job_boundary = job_run_open_ && (job_run_ != h.run || new_run);
    if (!ep) return job_boundary ? endJobRun() : Step::none;
    ++s.delivered;
    publishStatus(new_run);
    if (job_boundary && job_run_ == h.run) {
      // The same run number from a new publisher: the runtime would not see the change.
      pending_ = std::move(ep);
      return endJobRun();
    }
    job_run_open_ = true;
    job_run_ = h.run;
    event_ = std::move(ep);
    return Step::event;
  }

  StreamInput::Step StreamInput::handle(std::span<std::byte const> bytes)
  {
    std::string error;
    auto m = trevan::stream::decode(bytes, limits_, error);
    if (!m) {
      malformed(error);
      return Step::none;
    }
    auto const& h = m->header;
    if (h.kind == Kind::event) return handleEvent(*m);
    // The publisher sends its end of data twice (StreamOutput): the second one is no news.
    if (h.kind == Kind::end_of_data && h.stream_id == ended_stream_id_) return Step::none;
    // An end of run or of data of the run this job follows: the events after the last one
    // received were missed.
    bool const ours = h.stream_id == stream_id_ && h.run == stream_run_ && stream_run_ != 0;
    if (ours) {
      if (h.sequence < last_sequence_) {
        malformed("an end of run numbered before the run's last event");
        return Step::none;
      }
      long const tail = static_cast<long>(h.sequence - last_sequence_);
      last_sequence_ = h.sequence;
      closeStreamRun(h.kind == Kind::end_of_run ? "ended by the publisher"
                                                : "ended with the publisher's job",
                     tail);
    }
    if (h.kind == Kind::end_of_data) {
      ended_stream_id_ = h.stream_id;
      mf::LogInfo("StreamInput") << "the publisher ended its job"
                                 << (end_at_end_of_data_ ? "; ending this job"
                                                         : "; waiting for the next one");
      if (end_at_end_of_data_) return Step::end;
      return endJobRun();
    }
    return ours && job_run_open_ && job_run_ == h.run ? endJobRun() : Step::none;
  }

  std::unique_ptr<art::EventPrincipal> StreamInput::readNext()
  {
    continues_ = false;
    if (pending_) {
      job_run_open_ = true;
      job_run_ = pending_->id().run();
      return std::move(pending_);
    }
    if (ended_) return nullptr;
    for (;;) {
      if (stopRequested()) return nullptr;
      auto const now = clock::now();
      silent_s_ += std::min(0.2, std::chrono::duration<double>(now - last_look_).count());
      last_look_ = now;
      if (now - last_idle_ >= std::chrono::milliseconds{ 100 }) {
        idle();
        last_idle_ = clock::now();
      }
      long wait_ms = 100;
      if (stream_run_ != 0) {
        if (silent_s_ >= silence_s_) {
          std::ostringstream how;
          how << "ended after " << silence_s_ << " s without an event";
          closeStreamRun(how.str(), 0);
          if (endJobRun() == Step::run_ended) {
            continues_ = true;
            return nullptr;
          }
          continue;
        }
        wait_ms = std::clamp<long>(std::lround((silence_s_ - silent_s_) * 1000 + 1), 1, wait_ms);
      }
      zmq_pollitem_t item{ socket_, 0, ZMQ_POLLIN, 0 };
      int const ready = zmq_poll(&item, 1, wait_ms);
      if (ready <= 0) {
        // Nothing yet, or a signal: look again, with the status board up to date.
        if (status_changed_) publishStatus(true);
        continue;
      }
      zmq_msg_t msg;
      zmq_msg_init(&msg);
      if (zmq_msg_recv(&msg, socket_, ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&msg);
        continue;
      }
      Step step = Step::none;
      if (zmq_msg_more(&msg)) {
        // Our messages are single parts: drop this one whole.
        malformed("a message in several parts");
        while (zmq_msg_more(&msg)) {
          zmq_msg_close(&msg);
          zmq_msg_init(&msg);
          if (zmq_msg_recv(&msg, socket_, 0) < 0) break;
        }
      } else {
        step = handle({ static_cast<std::byte const*>(zmq_msg_data(&msg)), zmq_msg_size(&msg) });
      }
      zmq_msg_close(&msg);
      switch (step) {
        case Step::none:
          break;
        case Step::event:
          return std::move(event_);
        case Step::run_ended:
          continues_ = true;
          return nullptr;
        case Step::end:
          ended_ = true;
          return nullptr;
      }
    }
  }

  void StreamInput::endJob()
  {
    closeStreamRun("ended with this job", 0);
    std::ostringstream os;
    os << "\nStreamInput ---------- Stream summary (" << address_ << ") ------------\n"
       << "StreamInput " << std::setw(10) << "Run" << std::setw(11) << "Delivered" << std::setw(13)
       << "NotSelected" << std::setw(10) << "Missed" << std::setw(11) << "Malformed"
       << std::setw(10) << "JoinedAt"
       << "  How it ended\n";
    long missed = 0, malformed_total = unattributed_.malformed;
    for (auto const& s : runs_) {
      os << "StreamInput " << std::setw(10) << s.run << std::setw(11) << s.delivered
         << std::setw(13) << s.not_selected << std::setw(10) << s.missed << std::setw(11)
         << s.malformed << std::setw(10) << s.joined_at << "  " << s.ended << "\n";
      missed += s.missed;
      malformed_total += s.malformed;
    }
    os << "StreamInput total: " << runs_.size() << (runs_.size() == 1 ? " run, " : " runs, ")
       << missed << " events missed, " << malformed_total << " malformed messages dropped\n";
    std::cout << os.str() << std::flush;
  }

}

DEFINE_ART_INPUT_SOURCE(trevan::stream::StreamInput)

ART_PLUGIN_DESCRIPTION(
  "the events of a StreamOutput's live stream, runs following the data",
  art::parameter("address", "tcp://127.0.0.1:5556", "the publisher's ZeroMQ address"),
  art::parameter("silence_s", 10.0, "a run ends for this job after so long without an event"),
  art::parameter("end_at_end_of_data", false,
                 "end the job when the publisher ends its job (false: wait for the next one)"),
  art::parameter("trigger_classes", std::vector<std::string>{},
                 "only these trigger classes (\"tpc\", \"laser\", ...); empty: every class"),
  art::parameter("prescale", 1L, "every n-th selected event"),
  art::parameter("queue_messages", 20,
                 "messages this job's queue holds; beyond, they are missed "
                 "and counted"),
  art::parameter("max_message_MB", 256.0, "larger messages are refused"),
  art::parameter("nice", 10,
                 "how much lower than its start this whole job runs (0 to 19), below the data "
                 "taking"),
  art::parameter("curve_secret_key_file", "",
                 "for an address off this machine: this job's "
                 "CURVE secret key"),
  art::parameter("curve_server_key_file", "",
                 "for an address off this machine: the publisher's "
                 "CURVE public key"))
