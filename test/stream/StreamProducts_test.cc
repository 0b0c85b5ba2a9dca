// Products through the stream's records (ROOT), and messages that are not what they claim, at
// the decoder and at a real monitoring job: counted, logged once, dropped, never a crash.

#include "platform/stream/StreamFormat.h"
#include "platform/stream/StreamProducts.h"

#include "art/Framework/Principal/EventPrincipal.h"
#include "artdaq-core/Data/Fragment.hh"
#include "canvas/Persistency/Common/TriggerResults.h"
#include "sim/EventGenerator.h"
#include "test/common/HttpClient.h"
#include "test/common/JobRunner.h"

#include <gtest/gtest.h>
#include <zmq.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

using namespace trevan::stream;
using namespace std::chrono_literals;

namespace {

  using Fragments = std::vector<artdaq::Fragment>;

  // The sequence also serves as the index in the run, so callers number messages 1, 2, 3 and both
  // fields agree. Stream id and time are the same in every header, so messages built here look
  // like one sender's.
  Header header_of(std::uint32_t run, std::uint32_t event, std::uint64_t sequence)
  {
    Header h;
    h.stream_id = 99;
    h.sequence = sequence;
    h.run = run;
    h.event = event;
    h.index_in_run = static_cast<std::uint32_t>(sequence);
    h.time = 1234;
    return h;
  }

  // A simulated event's boards and a path decision, as a DAQ job holds them.
  std::unique_ptr<art::EventPrincipal> simulated_event(std::uint32_t run, std::uint32_t event)
  {
    zorv::sim::GeneratorConfig config;
    config.record_length = 600;
    zorv::sim::EventGenerator generator{ config };
    auto ev = generator.generate(run, 0, event);
    auto ep =
      std::make_unique<art::EventPrincipal>(art::EventID{ run, 0, event }, art::Timestamp{ 1234 });
    // The tests below expect the V1720 fragments as the first product and V1495 as the second, so
    // keep these puts in this order.
    ep->put(std::make_unique<Fragments>(std::move(ev.digitizers)), "daq", "V1720", "DAQ");
    ep->put(std::make_unique<Fragments>(std::move(ev.trigger)), "daq", "V1495", "DAQ");
    auto results = std::make_unique<art::TriggerResults>();
    results->paths = { "reco" };
    results->state = { art::TriggerResults::pass };
    ep->put(std::move(results), "TriggerResults", "", "DAQ");
    return ep;
  }

  // Encodes each product of the event with an encoder of its own, so a call shares no encoder with
  // another thread. The header is taken as given: nothing here checks that its run and event are
  // those of the principal.
  std::vector<std::byte> encoded(art::EventPrincipal const& ep, Header const& h)
  {
    ProductEncoder encoder;
    MessageBuilder builder{ h };
    encoder.add(builder, ep, [](art::ProductEntry const&) { return true; });
    return builder.finish();
  }

  // A failed ASSERT leaves this helper but not the test that called it, so the caller goes on to
  // its next check.
  void expect_same_fragments(Fragments const& a, Fragments const& b)
  {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].fragmentID(), b[i].fragmentID());
      EXPECT_EQ(a[i].sequenceID(), b[i].sequenceID());
      EXPECT_EQ(a[i].timestamp(), b[i].timestamp());
      EXPECT_EQ(a[i].type(), b[i].type());
      ASSERT_EQ(a[i].sizeBytes(), b[i].sizeBytes());
      // The three-iterator std::equal below reads as many words from b as a holds, so unequal
      // sizes must stop the helper first.
      ASSERT_EQ(a[i].dataSize(), b[i].dataSize());
      EXPECT_TRUE(std::equal(a[i].dataBegin(), a[i].dataEnd(), b[i].dataBegin()));
    }
  }

}

// Round trip: encode an event, parse the message, decode its records and put them into a second
// principal, then look them up there as a module would.
TEST(StreamProducts, EventProductsComeBackWhole)
{
  auto const ep = simulated_event(3, 17);
  auto const bytes = encoded(*ep, header_of(3, 17, 1));
  std::string error;
  auto const m = decode(bytes, Limits{}, error);
  ASSERT_TRUE(m) << error;
  ASSERT_EQ(m->products.size(), 3u);
  // The fragments travel as their stored form, as in the files.
  EXPECT_NE(std::string{ m->products[0].type }.find("artdaq::stored::Fragments"), std::string::npos)
    << m->products[0].type;

  ProductDecoder decoder;
  auto products = decoder.decode(*m);
  // Starts empty, so whatever findProduct returns from it can have come only through the message.
  art::EventPrincipal back{ art::EventID{ 3, 0, 17 }, art::Timestamp{ 1234 } };
  for (auto& d : products)
    back.putWrapped(std::move(d.product), *d.wrapper_type, d.class_name, d.label, d.instance,
                    d.process);
  for (auto const* instance : { "V1720", "V1495" }) {
    auto const* sent = ep->findProduct<Fragments>("daq", instance, "DAQ");
    auto const* got = back.findProduct<Fragments>("daq", instance, "DAQ");
    ASSERT_TRUE(sent && got) << instance;
    expect_same_fragments(*sent, *got);
  }
  auto const* results = back.findProduct<art::TriggerResults>("TriggerResults", "", "DAQ");
  ASSERT_TRUE(results);
  EXPECT_EQ(results->paths, std::vector<std::string>{ "reco" });
}

// What a publisher's event thread takes stays alive without the event, and is encoded on
// another thread, while this one encodes too, into the very bytes of encoding it at once.
TEST(StreamProducts, TakenProductsAreEncodedOnAnotherThreadAfterTheEventIsGone)
{
  enable_encoding_threads();
  // The expected bytes come from separately generated events, so the comparisons below also need
  // the generator to give identical data for the same run and event.
  auto const expected = encoded(*simulated_event(3, 17), header_of(3, 17, 1));
  auto const expected_other = encoded(*simulated_event(4, 2), header_of(4, 2, 1));

  ProductEncoder encoder;
  auto event = simulated_event(3, 17);
  auto taken = encoder.take(*event, [](art::ProductEntry const&) { return true; });
  ASSERT_EQ(taken.size(), 3u);
  // Destroys the principal before any encoding, so the taken products must keep their data alive
  // by themselves.
  event.reset();

  // The same taken products are encoded in all 20 rounds, so encode must leave them intact.
  // Repeating also gives the two threads more chances to overlap.
  for (int round = 0; round < 20; ++round) {
    std::vector<std::byte> there;
    std::thread publisher{ [&] {
      MessageBuilder message{ header_of(3, 17, 1) };
      encoder.encode(message, taken);
      there = message.finish();
    } };
    auto const here = encoded(*simulated_event(4, 2), header_of(4, 2, 1));
    // Join before the assertions: it makes reading there free of a race, and a failed ASSERT
    // returns from the test, where destroying a thread not yet joined would end the whole process.
    publisher.join();
    ASSERT_EQ(there, expected) << "round " << round;
    ASSERT_EQ(here, expected_other) << "round " << round;
  }

  // Only what the output keeps is taken.
  auto const ep = simulated_event(3, 18);
  // The trigger results carry the label TriggerResults, so this choice leaves two of the three
  // products.
  auto const some = encoder.take(*ep, [](art::ProductEntry const& e) { return e.label == "daq"; });
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].instance, "V1720");
  EXPECT_EQ(some[1].instance, "V1495");
}

TEST(StreamProducts, RecordsThatAreNotWhatTheyClaimAreRefused)
{
  auto const ep = simulated_event(3, 18);
  auto const good = encoded(*ep, header_of(3, 18, 1));
  std::string error;
  auto const m = decode(good, Limits{}, error);
  ASSERT_TRUE(m) << error;
  auto const& fragments = m->products[0];
  std::vector<std::byte> const data(fragments.data.begin(), fragments.data.end());

  // Wraps the bytes in a well-formed message, so decode() has to accept it and the refusal must
  // come from ProductDecoder. An exception of another type is not caught and fails the test. An
  // empty why matches any error text, since find("") returns 0.
  auto refused = [&](std::string const& name, std::string const& type,
                     std::vector<std::byte> const& bytes, std::string const& why) {
    MessageBuilder b{ header_of(3, 18, 1) };
    auto out = b.addProduct(type, "daq", "V1720", "DAQ", bytes.size());
    std::memcpy(out.data(), bytes.data(), bytes.size());
    auto const message = b.finish();
    std::string e;
    auto const one = decode(message, Limits{}, e);
    ASSERT_TRUE(one) << name << ": " << e;
    ProductDecoder decoder;
    try {
      decoder.decode(*one);
      ADD_FAILURE() << name << " was accepted";
    } catch (ProductDecoder::DecodeError const& x) {
      EXPECT_NE(std::string{ x.what() }.find(why), std::string::npos) << name << ": " << x.what();
    }
  };
  std::string const type{ fragments.type };
  refused("unknown type", "art::Wrapper<NoSuchType>", data, "not a known product");
  refused("a class that is no wrapper", "TH1F", data, "not a known product");
  // The type is a known one, so the lookup by name succeeds and the failure has to come from
  // reading fragment bytes as trigger results.
  refused("the wrapper of another product", "art::Wrapper<art::TriggerResults>", data,
          "cannot be read");
  auto shorter = data;
  shorter.resize(data.size() - 9);
  refused("cut short", type, shorter, "cannot be read");
  // The record itself is complete here, so the decoder must notice the byte left over. The text
  // asked for is the longer one; "cannot be read" alone would also match it.
  auto longer = data;
  longer.push_back(std::byte{ 0 });
  refused("a byte too many", type, longer, "cannot be read whole");
  // Random bytes of many lengths, and the real record with random bytes written over a part.
  std::mt19937 random{ 7 };
  for (int i = 0; i < 200; ++i) {
    std::vector<std::byte> noise(1 + random() % 4096);
    for (auto& b : noise)
      b = std::byte(random() & 0xff);
    refused("noise " + std::to_string(i), type, noise, "");
    auto spoiled = data;
    std::size_t const from = random() % data.size();
    // The limit is drawn anew at each step. The first byte is always overwritten, since from <
    // from + 1 + n for any n, and at most 16 are, since the largest limit is from + 16; the end of
    // the data can cut this shorter.
    for (std::size_t k = from; k < std::min(data.size(), from + 1 + random() % 16); ++k)
      spoiled[k] = std::byte(random() & 0xff);
    // Not done through refused(), which demands an error: the overwritten bytes may be plain
    // payload, and then the record still reads.
    MessageBuilder b{ header_of(3, 18, 1) };
    auto out = b.addProduct(type, "daq", "V1720", "DAQ", spoiled.size());
    std::memcpy(out.data(), spoiled.data(), spoiled.size());
    auto const message = b.finish();
    std::string e;
    auto const one = decode(message, Limits{}, e);
    ASSERT_TRUE(one);
    ProductDecoder decoder;
    // Either refused or read as some fragments: never a crash or a read out of range.
    try {
      decoder.decode(*one);
    } catch (ProductDecoder::DecodeError const&) {
    }
  }
}

// A monitoring job subscribed to a sender of hostile messages: each is counted and dropped, the
// first of the run logged, and the good events between them are delivered; its web view says
// so while it runs.
TEST(StreamProducts, MonitorDropsHostileMessagesAndKeepsTheGoodOnes)
{
  void* context = zmq_ctx_new();
  // An XPUB socket receives the subscriptions of its peers, which lets the test wait for the job
  // before it sends. A message sent before the subscription would be lost.
  void* socket = zmq_socket(context, ZMQ_XPUB);
  int const zero = 0;
  // Without linger, zmq_ctx_term at the end does not wait for messages the job did not fetch.
  zmq_setsockopt(socket, ZMQ_LINGER, &zero, sizeof zero);
  ASSERT_EQ(zmq_bind(socket, "tcp://127.0.0.1:*"), 0);
  char endpoint[256] = {};
  std::size_t size = sizeof endpoint;
  // The bind let the system choose a port, so the real endpoint is read back for the job's
  // configuration and for the status line expected below.
  zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size);

  auto monitor = trevan::test::start_art(
    std::string{ "process_name: MONITOR\n" } + "source: { module_type: StreamInput address: \"" +
    endpoint + "\" end_at_end_of_data: true }\n" + "services.WebDisplay: { port: 0 }\n");
  // The subscription arrives once the job has connected.
  zmq_pollitem_t item{ socket, 0, ZMQ_POLLIN, 0 };
  ASSERT_EQ(zmq_poll(&item, 1, 20000), 1);
  char note[8];
  zmq_recv(socket, note, sizeof note, 0);

  auto send = [&](std::vector<std::byte> const& bytes, int flags = 0) {
    zmq_send(socket, bytes.data(), bytes.size(), flags);
  };
  auto const ep = simulated_event(8, 1);
  send(encoded(*ep, header_of(8, 1, 1)));
  // Six bad messages in all: the five collected here and the one in several parts. Those with a
  // readable header use sequence 2, between the good events 1 and 3, and the job must still report
  // 0 missed.
  std::vector<std::vector<std::byte>> hostile;
  hostile.push_back(std::vector<std::byte>(100, std::byte{ 0x41 })); // not of the stream
  auto other_version = encoded(*ep, header_of(8, 2, 2));
  other_version[4] = std::byte{ 9 };
  hostile.push_back(other_version);
  auto lying_size = encoded(*ep, header_of(8, 2, 2));
  lying_size[63] = std::byte{ 0x7f }; // declares far more bytes than it holds
  hostile.push_back(lying_size);
  {
    // Well formed apart from its type name, so this one gets past the message parser and must be
    // dropped when its product is decoded.
    MessageBuilder b{ header_of(8, 2, 2) };
    auto out = b.addProduct("art::Wrapper<NoSuchType>", "daq", "V1720", "DAQ", 16);
    std::memset(out.data(), 0, out.size());
    hostile.push_back(b.finish());
  }
  {
    auto spoiled = encoded(*ep, header_of(8, 2, 2));
    // The count of six relies on these 60 bytes covering something the decoder checks; if the
    // message layout changes, see that they still do.
    for (std::size_t i = 200; i < 260 && i < spoiled.size(); ++i)
      spoiled[i] = std::byte{ 0xff };
    hostile.push_back(spoiled);
  }
  for (auto const& h : hostile)
    send(h);
  // ZeroMQ delivers the parts of a message together, so these two sends count as one malformed
  // message.
  send(std::vector<std::byte>(10, std::byte{ 1 }), ZMQ_SNDMORE); // several parts
  send(std::vector<std::byte>(10, std::byte{ 2 }));
  send(encoded(*ep, header_of(8, 3, 3)));

  // The web view's index carries the stream's line while the job waits.
  ASSERT_TRUE(monitor.wait_for_stderr("Begin processing the 2nd record"));
  auto const job_out = trevan::test::slurp(monitor.dir / "stdout.txt");
  auto const at = job_out.find("http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << job_out;
  // The searched text is 17 characters long, so the port starts at at + 17; stoi stops at the
  // first character that is no digit.
  auto const port = static_cast<unsigned short>(std::stoi(job_out.substr(at + 17)));
  std::string const expected = "\"Stream " + std::string{ endpoint } +
                               "\":\"run 8: 2 events delivered, 0 missed, 6 malformed messages "
                               "dropped; in this job 0 events missed\"";
  std::string body;
  // Asks at once, then up to 99 more times with 50 ms between, so about 5 s of waiting, as the
  // page may lag behind the job.
  for (int i = 0; i < 100 && body.find(expected) == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(50ms);
    body = trevan::test::http_get(port, "/status.json").body;
  }
  EXPECT_NE(body.find(expected), std::string::npos) << body;
  // The end message repeats sequence 3 and index 3 of the last event instead of going on to 4.
  Header end = header_of(8, 0, 3);
  end.kind = Kind::end_of_data;
  end.index_in_run = 3;
  send(MessageBuilder{ end }.finish());

  auto const until = std::chrono::steady_clock::now() + 30s;
  int raw = 0;
  pid_t done = 0;
  // WNOHANG with a deadline makes a job that hangs a test failure after 30 s instead of blocking
  // the test for good.
  while ((done = waitpid(monitor.pid, &raw, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  if (done == 0) {
    kill(monitor.pid, SIGKILL);
    // Reaps the killed job. Its status then says it ended by a signal, so the exit check below
    // fails as well.
    waitpid(monitor.pid, &raw, 0);
    ADD_FAILURE() << "the monitor did not end";
  }
  // The socket is closed first because zmq_ctx_term blocks while one is still open.
  zmq_close(socket);
  zmq_ctx_term(context);
  auto const out = trevan::test::slurp(monitor.dir / "stdout.txt");
  auto const err = trevan::test::slurp(monitor.dir / "stderr.txt");
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << err;
  // Both good events delivered, none missed (the spoiled ones are counted as malformed).
  EXPECT_NE(out.find("StreamInput          8          2            0         0          6"),
            std::string::npos)
    << out;
  // Six messages were dropped in run 8, but only the first may be logged.
  std::size_t logged = 0;
  for (auto at = err.find("dropped a message"); at != std::string::npos;
       at = err.find("dropped a message", at + 1))
    ++logged;
  EXPECT_EQ(logged, 1u) << err;
  std::error_code ec;
  // The job's directory is kept after a failure so its output can be read. With the error code, a
  // failed removal does not throw.
  if (!HasFailure()) std::filesystem::remove_all(monitor.dir, ec);
}
