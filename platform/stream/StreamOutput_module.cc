// StreamOutput: publishes each selected event's products on a ZeroMQ socket, for monitoring jobs
// in other processes (StreamInput). The messages are described in StreamFormat.h.
//
// Parameters:
//   address ["tcp://127.0.0.1:5556"; "tcp://127.0.0.1:*" picks a free port, logged as
//     "StreamOutput: publishing on <address>"], outputCommands and SelectEvents (as RootOutput);
//   queue_messages [20]: how many messages each subscriber's queue holds (above it, the messages
//     meant for that subscriber are dropped; it counts them as missed), and how many events may
//     wait for the publisher thread (below);
//   linger_ms [50]: how long the end of the job waits at most for its last messages to leave;
//   wait_for_subscriber_s [0]: for a job that replays a file to monitors (or a benchmark), how
//     long its start waits for a first subscriber (a DAQ job leaves it at 0);
//   wait_when_busy [false]: true makes the event loop wait for the publisher thread rather than
//     leave an event unpublished (for such a replay too, where every event should reach the
//     monitors; a DAQ job leaves it false);
//   nice [10]: how much lower than the event loop the publisher thread and ZeroMQ's threads
//     run (a nice increment, 0 to 19), so that on a busy machine the event loop keeps the
//     processor and the stream takes what is left;
//   curve_secret_key_file and curve_allowed_keys_file, for an address off this machine
//     (StreamSecurity.h).
//
// It never waits for a subscriber: a send that cannot be queued at once is dropped. With no
// subscriber, events are numbered but not encoded. The event thread only numbers the events and
// takes their products (shared, not copied); a publisher thread of its own encodes and sends
// them, so that the DAQ's event loop pays neither, and hands them back to the event thread,
// which frees them (PublishQueue.h). The publisher's threads run at a lower priority. An event
// that comes while the publisher thread is still busy with queue_messages events before it is
// not published (counted as not queued); its number is taken all the same, so that the
// subscribers count it as missed.

#include "Priority.h"
#include "PublishQueue.h"
#include "StreamFormat.h"
#include "StreamProducts.h"
#include "StreamSecurity.h"
#include "art/Framework/Core/PluginDescription.h"

#include "art/Framework/Core/ModuleMacros.h"
#include "art/Framework/Core/OutputModule.h"
#include "cetlib_except/exception.h"
#include "fhiclcpp/ParameterSet.h"
#include "messagefacility/MessageLogger/MessageLogger.h"

#include <pthread.h>
#include <zmq.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace trevan::stream {

  namespace {

    std::uint64_t new_stream_id()
    {
      std::random_device device;
      std::uint64_t id = 0;
      while (id == 0)
        id = (std::uint64_t{ device() } << 32) ^ device();
      return id;
    }

    void free_message(void*, void* hint)
    {
      delete static_cast<std::vector<std::byte>*>(hint);
    }

  }

  class StreamOutput : public art::OutputModule
  {
  public:
    explicit StreamOutput(fhicl::ParameterSet const& ps);
    ~StreamOutput() override;

    void beginJob() override;
    void beginRun(art::RunPrincipal const& rp) override;
    void endRun(art::RunPrincipal const& rp) override;
    void write(art::EventPrincipal const& ep) override;
    void endJob() override;

  private:
    // What the event thread hands to the publisher thread.
    struct Item
    {
      Header header;
      std::vector<TakenProduct> products;
    };

    // The publisher thread: the socket is its own from the start of the job to its end. It
    // opens it (the constructor waits for that), then publishes.
    void open(bool curve, std::optional<KeyPair>& keys, std::set<std::string> allowed);
    void publish();
    void takeNotes();
    void send(std::vector<std::byte> bytes);
    void sendEndOfData(Header const& h);
    // Stops the publisher thread (after what is queued when `drain`), then closes the socket.
    void stop(bool drain);
    void close(int linger_ms);
    // On the event thread: a failure of the publisher thread, and refused connections.
    void checkPublisher();

    std::string address_;
    int queue_messages_;
    int linger_ms_;
    double wait_for_subscriber_s_;
    bool wait_when_busy_;
    int nice_;
    std::string lowered_; // why the publisher thread's priority is not lower; set before open
    void* context_ = nullptr;
    std::unique_ptr<KeyCheck> key_check_;
    void* socket_ = nullptr;
    long refused_reported_ = 0;

    // The event thread's side.
    std::uint64_t stream_id_ = new_stream_id();
    std::uint64_t sequence_ = 0;
    std::uint32_t index_in_run_ = 0;
    std::uint32_t run_ = 0;
    long unheard_ = 0, not_handed_over_ = 0;
    ProductEncoder encoder_; // take() here, encode() on the publisher thread

    // Between the two.
    // Events wait here only while the publisher thread is busy with earlier ones, or has not
    // been given the processor yet on a busy machine: at most queue_messages of them.
    PublishQueue<Item> queue_;
    std::atomic<bool> subscribed_{ false };
    std::atomic<bool> failed_{ false };
    std::exception_ptr failure_;
    std::thread publisher_;

    // The publisher thread's counts, read once it has ended.
    long published_ = 0, dropped_ = 0, unheard_late_ = 0;
    double published_bytes_ = 0;
    // The end of the job: the socket's last messages leave until then (set by sendEndOfData).
    std::chrono::steady_clock::time_point flushed_until_{};
  };

  StreamOutput::StreamOutput(fhicl::ParameterSet const& ps)
    : OutputModule{ ps }
    , address_{ ps.get<std::string>("address", "tcp://127.0.0.1:5556") }
    , queue_messages_{ ps.get<int>("queue_messages", 20) }
    , linger_ms_{ ps.get<int>("linger_ms", 50) }
    , wait_for_subscriber_s_{ ps.get<double>("wait_for_subscriber_s", 0) }
    , wait_when_busy_{ ps.get<bool>("wait_when_busy", false) }
    , nice_{ ps.get<int>("nice", 10) }
    , queue_{ static_cast<std::size_t>(std::max(queue_messages_, 1)) }
  {
    if (!(wait_for_subscriber_s_ >= 0 && wait_for_subscriber_s_ <= 3600))
      throw cet::exception("Configuration")
        << "StreamOutput: wait_for_subscriber_s must be 0 to 3600";
    auto const secret_file = ps.get<std::string>("curve_secret_key_file", "");
    auto const allowed_file = ps.get<std::string>("curve_allowed_keys_file", "");
    if (queue_messages_ < 1)
      throw cet::exception("Configuration") << "StreamOutput: queue_messages must be at least 1";
    check_nice_increment(nice_, "StreamOutput: nice");
    if (linger_ms_ < 0 || linger_ms_ > 60000)
      throw cet::exception("Configuration") << "StreamOutput: linger_ms must be 0 to 60000";
    bool const curve = !secret_file.empty() || !allowed_file.empty();
    if (curve && (secret_file.empty() || allowed_file.empty()))
      throw cet::exception("Configuration")
        << "StreamOutput: CURVE needs both curve_secret_key_file (the publisher's keys) and "
           "curve_allowed_keys_file (the subscribers' public keys)";
    if (!curve && !is_local_address(address_))
      throw cet::exception("Configuration")
        << "StreamOutput: address \"" << address_
        << "\" is reachable from other machines; publishing there needs curve_secret_key_file "
           "and curve_allowed_keys_file (or use tcp://127.0.0.1:<port> and an SSH tunnel)";
    if (curve && !has_curve())
      throw cet::exception("Configuration")
        << "StreamOutput: this ZeroMQ library offers no CURVE security";
    std::optional<KeyPair> keys;
    std::set<std::string> allowed;
    if (curve) {
      keys = read_secret_key_file(secret_file);
      allowed = read_public_key_list(allowed_file);
    }

    // ROOT streams the products on the publisher thread while the event thread goes on. That
    // thread runs below the event loop's priority, and so do ZeroMQ's threads, which it starts
    // when it opens the socket (a thread starts at its creator's priority).
    enable_encoding_threads();
    std::promise<void> opened;
    auto is_open = opened.get_future();
    publisher_ = std::thread{ [this, curve, opened = std::move(opened), keys = std::move(keys),
                               allowed = std::move(allowed)]() mutable {
      // Named for whoever looks at the job's threads (top -H).
      pthread_setname_np(pthread_self(), "stream-publish");
      lowered_ = lower_this_thread(nice_);
      try {
        open(curve, keys, std::move(allowed));
      } catch (...) {
        opened.set_exception(std::current_exception());
        return;
      }
      opened.set_value();
      publish();
    } };
    try {
      is_open.get();
    } catch (...) {
      publisher_.join();
      close(0);
      throw;
    }
    mf::LogInfo("StreamOutput") << "publishing on " << address_
                                << (curve ? " (CURVE, listed subscribers only)" : "");
    if (!lowered_.empty())
      mf::LogWarning("StreamOutput")
        << "the publisher thread keeps the event loop's priority: " << lowered_;
  }

  void StreamOutput::open(bool curve, std::optional<KeyPair>& keys, std::set<std::string> allowed)
  {
    context_ = zmq_ctx_new();
    if (curve) key_check_ = std::make_unique<KeyCheck>(context_, std::move(allowed));
    socket_ = zmq_socket(context_, ZMQ_XPUB);
    int const zero = 0, one = 1;
    zmq_setsockopt(socket_, ZMQ_SNDHWM, &queue_messages_, sizeof queue_messages_);
    zmq_setsockopt(socket_, ZMQ_LINGER, &zero, sizeof zero);
    if (curve) {
      zmq_setsockopt(socket_, ZMQ_CURVE_SERVER, &one, sizeof one);
      zmq_setsockopt(socket_, ZMQ_CURVE_SECRETKEY, keys->secret_key.c_str(), 40);
      zmq_setsockopt(socket_, ZMQ_ZAP_DOMAIN, "trevan", 6);
      // The key's copy in this process is no longer needed.
      std::fill(keys->secret_key.begin(), keys->secret_key.end(), '\0');
    }
    if (zmq_bind(socket_, address_.c_str()) != 0) {
      std::string const why = zmq_strerror(zmq_errno());
      throw cet::exception("Configuration")
        << "StreamOutput: cannot publish on \"" << address_ << "\": " << why;
    }
    std::array<char, 256> bound{};
    std::size_t size = bound.size();
    if (zmq_getsockopt(socket_, ZMQ_LAST_ENDPOINT, bound.data(), &size) == 0)
      address_ = bound.data();
  }

  StreamOutput::~StreamOutput()
  {
    // A job that failed before its end: what waits is dropped, and no end of data is sent.
    stop(false);
  }

  void StreamOutput::stop(bool drain)
  {
    if (!drain) queue_.clear();
    queue_.close();
    if (publisher_.joinable()) publisher_.join();
    close(drain ? linger_ms_ : 0);
  }

  void StreamOutput::close(int linger_ms)
  {
    if (socket_) {
      zmq_setsockopt(socket_, ZMQ_LINGER, &linger_ms, sizeof linger_ms);
      zmq_close(socket_);
      socket_ = nullptr;
    }
    if (context_) {
      zmq_ctx_shutdown(context_);
      key_check_.reset();
      zmq_ctx_term(context_);
      context_ = nullptr;
    }
  }

  void StreamOutput::takeNotes()
  {
    // An XPUB socket passes on the first subscription to the stream and the last one's end.
    for (;;) {
      std::array<unsigned char, 8> note{};
      int const n = zmq_recv(socket_, note.data(), note.size(), ZMQ_DONTWAIT);
      if (n < 0) break;
      if (n >= 1 && note[0] <= 1) subscribed_.store(note[0] == 1, std::memory_order_relaxed);
    }
  }

  void StreamOutput::send(std::vector<std::byte> bytes)
  {
    auto* owned = new std::vector<std::byte>(std::move(bytes));
    zmq_msg_t msg;
    zmq_msg_init_data(&msg, owned->data(), owned->size(), free_message, owned);
    if (zmq_msg_send(&msg, socket_, ZMQ_DONTWAIT) < 0) {
      ++dropped_;
      zmq_msg_close(&msg);
    }
  }

  void StreamOutput::sendEndOfData(Header const& h)
  {
    using clock = std::chrono::steady_clock;
    auto const bytes = MessageBuilder{ h }.finish();
    // The end of the job waits at most linger_ms from here (the publisher thread may come to
    // it late on a busy machine): three quarters of it for room in the queues, the rest for the
    // socket's last messages to leave.
    auto const now = clock::now();
    auto const room_until = now + std::chrono::milliseconds{ linger_ms_ * 3 / 4 };
    flushed_until_ = now + std::chrono::milliseconds{ linger_ms_ };
    // Sent to every subscriber that has room; while one has none, again every 2 ms to those
    // that have room by then, so that a slow subscriber gets it as soon as it has taken a
    // message, whatever a stopped one does. A subscriber takes the first copy and ignores the
    // others. With room in every queue (the first try, as a rule) one copy is enough.
    int const no = 0, yes = 1;
    for (;;) {
      zmq_setsockopt(socket_, ZMQ_XPUB_NODROP, &yes, sizeof yes);
      if (zmq_send(socket_, bytes.data(), bytes.size(), ZMQ_DONTWAIT) >= 0) return;
      zmq_setsockopt(socket_, ZMQ_XPUB_NODROP, &no, sizeof no);
      zmq_send(socket_, bytes.data(), bytes.size(), ZMQ_DONTWAIT);
      if (clock::now() >= room_until) return; // a subscriber that never had room misses it
      std::this_thread::sleep_for(std::chrono::milliseconds{ 2 });
    }
  }

  void StreamOutput::publish()
  {
    try {
      for (;;) {
        // A subscription is noticed within 10 ms, also while no event comes.
        auto item = queue_.pop(std::chrono::milliseconds{ 10 });
        takeNotes();
        if (!item) {
          if (queue_.closed()) break;
          continue;
        }
        auto const& h = item->header;
        if (h.kind != Kind::event) {
          if (h.kind == Kind::end_of_data)
            sendEndOfData(h);
          else
            send(MessageBuilder{ h }.finish());
          continue;
        }
        if (!subscribed_.load(std::memory_order_relaxed)) {
          ++unheard_late_;
          queue_.giveBack(std::move(*item));
          continue;
        }
        MessageBuilder message{ h };
        encoder_.encode(message, item->products);
        // The event thread lets the event's products go (at its next event).
        queue_.giveBack(std::move(*item));
        auto bytes = message.finish();
        published_bytes_ += static_cast<double>(bytes.size());
        send(std::move(bytes));
        ++published_;
      }
    } catch (...) {
      failure_ = std::current_exception();
      failed_.store(true);
    }
  }

  void StreamOutput::checkPublisher()
  {
    if (failed_.load()) {
      stop(false);
      std::rethrow_exception(failure_);
    }
    if (key_check_ && key_check_->refused() != refused_reported_) {
      mf::LogWarning("StreamOutput")
        << "refused " << key_check_->refused() - refused_reported_
        << " connection(s) whose keys are not listed in curve_allowed_keys_file";
      refused_reported_ = key_check_->refused();
    }
  }

  void StreamOutput::beginJob()
  {
    if (wait_for_subscriber_s_ <= 0) return;
    auto const until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(wait_for_subscriber_s_));
    while (!subscribed_.load() && std::chrono::steady_clock::now() < until) {
      checkPublisher();
      std::this_thread::sleep_for(std::chrono::milliseconds{ 10 });
    }
    checkPublisher();
    if (!subscribed_.load())
      mf::LogWarning("StreamOutput")
        << "no subscriber after " << wait_for_subscriber_s_ << " s; publishing anyway";
  }

  void StreamOutput::beginRun(art::RunPrincipal const& rp)
  {
    run_ = rp.id().run();
    index_in_run_ = 0;
  }

  void StreamOutput::write(art::EventPrincipal const& ep)
  {
    checkPublisher();
    queue_.takeBack(); // the products of earlier events that the publisher thread is done with
    Item item;
    Header& h = item.header;
    h.kind = Kind::event;
    h.stream_id = stream_id_;
    h.sequence = ++sequence_;
    h.run = ep.id().run();
    h.subrun = ep.id().subRun();
    h.event = ep.id().event();
    h.index_in_run = ++index_in_run_;
    h.time = ep.time().value();
    if (!subscribed_.load(std::memory_order_relaxed)) {
      ++unheard_;
      return;
    }
    // The products are shared with the event until the publisher thread has encoded them.
    item.products = encoder_.take(ep, [this](art::ProductEntry const& e) { return keep(e); });
    // When the publisher thread is still busy with earlier events, this one is not published;
    // its sequence number is taken, so that every subscriber counts it as missed.
    if (wait_when_busy_ ? !queue_.pushEventWaiting(std::move(item))
                        : !queue_.pushEvent(std::move(item)))
      ++not_handed_over_;
  }

  void StreamOutput::endRun(art::RunPrincipal const& rp)
  {
    checkPublisher();
    Item item;
    Header& h = item.header;
    h.kind = Kind::end_of_run;
    h.stream_id = stream_id_;
    h.sequence = sequence_;
    h.run = rp.id().run();
    h.index_in_run = index_in_run_;
    h.time = rp.endTime().value();
    // Sent in any case: a subscriber whose subscription is still on its way may get it.
    queue_.pushControl(std::move(item));
  }

  void StreamOutput::endJob()
  {
    if (!socket_) return;
    checkPublisher();
    Item item;
    Header& h = item.header;
    h.kind = Kind::end_of_data;
    h.stream_id = stream_id_;
    h.sequence = sequence_;
    h.run = run_;
    h.index_in_run = index_in_run_;
    queue_.pushControl(std::move(item));
    queue_.close();
    if (publisher_.joinable()) publisher_.join();
    if (failed_.load()) {
      close(0);
      std::rethrow_exception(failure_);
    }
    mf::LogInfo("StreamOutput") << "published " << published_ << " of " << sequence_
                                << " events on " << address_ << " ("
                                << std::lround(published_bytes_ / 1e6) << " MB; "
                                << unheard_ + unheard_late_ << " while no one subscribed, "
                                << dropped_ + not_handed_over_ << " not queued); closing";
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        flushed_until_ - std::chrono::steady_clock::now())
                        .count();
    close(static_cast<int>(std::max<long>(0, left)));
  }

}

DEFINE_ART_MODULE(trevan::stream::StreamOutput)

ART_PLUGIN_DESCRIPTION(
  "publishes each selected event on a ZeroMQ socket for monitoring jobs (StreamInput); never "
  "waits for a subscriber",
  art::parameter("address", "tcp://127.0.0.1:5556",
                 "where to publish; \"tcp://127.0.0.1:*\" picks a free port"),
  art::parameter("queue_messages", 20,
                 "messages each subscriber's queue holds; beyond, they are "
                 "dropped for it"),
  art::parameter("linger_ms", 50,
                 "how long the end of the job waits at most for its last "
                 "messages to leave"),
  art::parameter("wait_when_busy", false,
                 "the event loop waits for the publisher thread instead of leaving an event "
                 "unpublished (a job replaying a file; never the DAQ)"),
  art::parameter("nice", 10,
                 "how much lower than the event loop the publisher's threads run (0 to 19)"),
  art::parameter("wait_for_subscriber_s", 0.0,
                 "how long the start waits for a first subscriber (a job replaying a file)"),
  art::parameter("curve_secret_key_file", "",
                 "for an address off this machine: this job's "
                 "CURVE secret key"),
  art::parameter("curve_allowed_keys_file", "",
                 "for an address off this machine: the subscribers' CURVE public keys"))
