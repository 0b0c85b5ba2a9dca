// The stream's messages as the decoder takes them apart, the addresses that need no keys, and
// the key files.

#include "platform/stream/StreamFormat.h"
#include "platform/stream/StreamSecurity.h"

#include "cetlib_except/exception.h"
#include "test/common/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sys/stat.h>

using namespace trevan::stream;

namespace {

  // The values keep the decoder's own rules, so a test that changes one field meets the refusal it
  // is after: the event number is not 0, and the index in the run (3) does not exceed the sequence
  // (7). The stream id and the time have eight different bytes each, so that a swapped or dropped
  // byte shows after decoding.
  Header event_header()
  {
    Header h;
    h.kind = Kind::event;
    h.stream_id = 0x1234567890abcdefULL;
    h.sequence = 7;
    h.run = 5;
    h.subrun = 1;
    h.event = 42;
    h.index_in_run = 3;
    h.time = 0x0102030405060708ULL;
    return h;
  }

  // Shared because the damage test works out where the label starts from this string's length, 44
  // characters including the space between the closing brackets.
  constexpr char const* fragments_type = "art::Wrapper<std::vector<artdaq::Fragment> >";

  // Each product's bytes are filled in before the next product is added, so no span is used after
  // the message has grown. The second product has an empty instance name, which must decode as
  // empty and not be refused.
  std::vector<std::byte> two_products()
  {
    MessageBuilder b{ event_header() };
    auto d1 = b.addProduct(fragments_type, "daq", "V1495", "DAQ", 5);
    std::memset(d1.data(), 0xab, d1.size());
    auto d2 = b.addProduct("art::Wrapper<art::TriggerResults>", "TriggerResults", "", "DAQ", 3);
    std::memset(d2.data(), 0xcd, d2.size());
    return b.finish();
  }

  // Overwrites bytes of a finished message in place, lowest byte first: 300 (0x012c) is stored as
  // 2c 01. Nothing is checked or adjusted, so the caller picks an offset inside the message and
  // any size fields keep their old values.
  void set_u16(std::vector<std::byte>& m, std::size_t at, std::uint16_t v)
  {
    m[at] = std::byte(v & 0xff);
    m[at + 1] = std::byte(v >> 8);
  }
  void set_u32(std::vector<std::byte>& m, std::size_t at, std::uint32_t v)
  {
    for (int i = 0; i < 4; ++i)
      m[at + i] = std::byte((v >> (8 * i)) & 0xff);
  }
  void set_u64(std::vector<std::byte>& m, std::size_t at, std::uint64_t v)
  {
    for (int i = 0; i < 8; ++i)
      m[at + i] = std::byte((v >> (8 * i)) & 0xff);
  }

}

TEST(StreamFormat, BuiltMessageDecodesToWhatWasPut)
{
  auto const bytes = two_products();
  std::string error;
  auto m = decode(bytes, Limits{}, error);
  ASSERT_TRUE(m) << error;
  auto const h = event_header();
  EXPECT_EQ(m->header.stream_id, h.stream_id);
  EXPECT_EQ(m->header.sequence, h.sequence);
  EXPECT_EQ(m->header.run, h.run);
  EXPECT_EQ(m->header.subrun, h.subrun);
  EXPECT_EQ(m->header.event, h.event);
  EXPECT_EQ(m->header.index_in_run, h.index_in_run);
  EXPECT_EQ(m->header.time, h.time);
  // Checked with ASSERT because the lines below index into the products; the sizes of the data are
  // treated the same way before a byte is read.
  ASSERT_EQ(m->products.size(), 2u);
  EXPECT_EQ(m->products[0].type, "art::Wrapper<std::vector<artdaq::Fragment> >");
  EXPECT_EQ(m->products[0].label, "daq");
  EXPECT_EQ(m->products[0].instance, "V1495");
  EXPECT_EQ(m->products[0].process, "DAQ");
  ASSERT_EQ(m->products[0].data.size(), 5u);
  EXPECT_EQ(m->products[0].data[4], std::byte{ 0xab });
  EXPECT_EQ(m->products[1].instance, "");
  ASSERT_EQ(m->products[1].data.size(), 3u);
  EXPECT_EQ(m->products[1].data[0], std::byte{ 0xcd });

  // Same header but for the kind: a message that ends a run is complete with no products at all.
  Header end = h;
  end.kind = Kind::end_of_run;
  auto const e = MessageBuilder{ end }.finish();
  auto m2 = decode(e, Limits{}, error);
  ASSERT_TRUE(m2) << error;
  EXPECT_EQ(m2->header.kind, Kind::end_of_run);
  EXPECT_TRUE(m2->products.empty());
}

TEST(StreamFormat, DamagedMessagesAreRefusedWithTheReason)
{
  // Offsets: header 0-63; the first product record at 64 (type length at 64, data length at
  // 76), its names from 84.
  std::size_t const first = header_bytes;
  // The names follow the record's fixed part, type first: 64 + 20 + 44 = 128 is the first letter
  // of "daq". The underscore case writes to 129 and so makes it "d_q".
  std::size_t const label = first + record_head_bytes + std::strlen(fragments_type);
  struct Case
  {
    char const* name;
    std::function<void(std::vector<std::byte>&)> damage;
    // Text that must occur somewhere in the error. An empty string is found in any text, so such a
    // case checks the refusal alone.
    char const* reason;
  };
  Case const cases[] = {
    { "empty", [](auto& m) { m.clear(); }, "shorter than the header" },
    { "header cut short", [](auto& m) { m.resize(40); }, "shorter than the header" },
    { "other magic", [](auto& m) { m[0] = std::byte{ 'X' }; }, "not of the event stream" },
    { "newer version", [](auto& m) { set_u16(m, 4, 2); }, "format version 2" },
    { "unknown kind", [](auto& m) { set_u16(m, 6, 9); }, "unknown kind 9" },
    { "reserved bits", [](auto& m) { set_u32(m, 52, 1); }, "reserved bits" },
    { "cut in the data", [](auto& m) { m.resize(m.size() - 1); }, "declaring" },
    { "bytes appended", [](auto& m) { m.push_back(std::byte{ 0 }); }, "declaring" },
    { "record sizes not the message's",
      [](auto& m) {
        // One byte too many, with the body size at offset 56 raised to match. The check of the
        // total length therefore passes, and the stray byte is found when the records have been
        // walked through.
        m.push_back(std::byte{ 0 });
        set_u64(m, 56, m.size() - header_bytes);
      },
      "after its last product" },
    { "more products than the limit", [](auto& m) { set_u32(m, 48, 5000); }, "5000 products" },
    { "more products than held", [](auto& m) { set_u32(m, 48, 3); }, "product 3 of 3 is cut" },
    { "data longer than the message", [first](auto& m) { set_u64(m, first + 12, 1ULL << 62); },
      "bytes of data" },
    { "no data", [first](auto& m) { set_u64(m, first + 12, 0); }, "has no data" },
    { "name longer than the limit", [first](auto& m) { set_u16(m, first, 300); }, "longer" },
    { "names beyond the message", [first](auto& m) { set_u16(m, first + 2, 250); }, "" },
    { "type with a semicolon",
      [first](auto& m) { m[first + record_head_bytes + 3] = std::byte{ ';' }; },
      "no plausible type" },
    { "label with an underscore", [label](auto& m) { m[label + 1] = std::byte{ '_' }; },
      "label, instance or process" },
    { "event number 0", [](auto& m) { set_u64(m, 16, 0); }, "numbered 0" },
    { "index above the sequence", [](auto& m) { set_u32(m, 36, 100); }, "above its sequence" },
    { "products in an end of run", [](auto& m) { set_u16(m, 6, 2); }, "holding products" },
  };
  // Every case damages a fresh message, so no damage carries over into the next.
  for (auto const& c : cases) {
    auto bytes = two_products();
    c.damage(bytes);
    std::string error;
    EXPECT_FALSE(decode(bytes, Limits{}, error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
  }
  // The intact message is refused for its size alone: the header and two record heads already take
  // 64 + 2 * 20 = 104 bytes, above the limit of 100.
  Limits small;
  small.max_message_bytes = 100;
  std::string error;
  EXPECT_FALSE(decode(two_products(), small, error));
  EXPECT_NE(error.find("above the limit of 100"), std::string::npos) << error;
}

TEST(StreamFormat, EveryCutOfAMessageIsRefused)
{
  auto const whole = two_products();
  // Runs from the empty message to one lacking its last byte; the whole message, which is valid,
  // is left out.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    std::string error;
    EXPECT_FALSE(decode(std::span{ whole.data(), n }, Limits{}, error)) << n;
  }
}

TEST(StreamSecurity, OnlyAddressesOfThisMachineNeedNoKeys)
{
  struct Case
  {
    char const* address;
    bool local;
  };
  Case const cases[] = {
    { "tcp://127.0.0.1:5556", true },
    { "tcp://127.1.2.3:*", true },
    { "tcp://localhost:5556", true },
    { "tcp://[::1]:5556", true },
    { "ipc:///tmp/stream", true },
    { "inproc://stream", true },
    { "tcp://*:5556", false },
    { "tcp://0.0.0.0:5556", false },
    { "tcp://192.168.1.5:5556", false },
    { "tcp://eth0:5556", false },
    { "tcp://127.0.0.1.evil.org:5556", false },
    { "tcp://127.0.0.256:5556", false },
    { "tcp://127.0.0.1;10.0.0.1:5556", false },
    { "tcp://[::]:5556", false },
    { "pgm://eth0;239.192.1.1:5555", false },
    { "tcp://127.0.0.1", false },
  };
  for (auto const& c : cases)
    EXPECT_EQ(is_local_address(c.address), c.local) << c.address;
}

TEST(StreamSecurity, KeyFilesAreWrittenPrivateAndReadBack)
{
  if (!has_curve()) GTEST_SKIP() << "this ZeroMQ library offers no CURVE";
  trevan::test::TempDir dir{ "stream-keys" };
  auto const stem = dir.path() / "daq";
  write_key_pair(stem);
  auto const key = std::filesystem::path{ stem.string() + ".key" };
  auto const pub = std::filesystem::path{ stem.string() + ".pub" };
  struct stat st
  {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask leaves the permission bits without the file type; 0600 lets the owner alone read and
  // write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto const pair = read_secret_key_file(key);
  // A CURVE key has 32 bytes, and its Z85 text uses 5 characters for every 4 bytes: 32 / 4 * 5 =
  // 40.
  EXPECT_EQ(pair.public_key.size(), 40u);
  EXPECT_EQ(pair.secret_key.size(), 40u);
  EXPECT_EQ(read_public_key_file(pub), pair.public_key);
  EXPECT_EQ(read_public_key_list(pub), std::set<std::string>{ pair.public_key });
  // Never overwritten.
  EXPECT_THROW(write_key_pair(stem), cet::exception);

  // Takes the reader as a parameter of any type, since the three readers return different things.
  // A reader that returns normally is a failure, and so is a message without the expected reason;
  // an exception of another type is not caught here.
  auto refused = [&](std::filesystem::path const& file, auto read, std::string const& why) {
    try {
      read(file);
      ADD_FAILURE() << file << " was accepted";
    } catch (cet::exception const& e) {
      std::string const what = e.what();
      EXPECT_NE(what.find(why), std::string::npos) << what;
      // The message never carries a key.
      EXPECT_EQ(what.find(pair.secret_key), std::string::npos);
      EXPECT_EQ(what.find(pair.public_key), std::string::npos);
    }
  };
  ::chmod(key.c_str(), 0640);
  // Mode 0640 lets the group read the secret. The mode is put back afterwards, so that the later
  // check on this same file is about its contents.
  refused(key, read_secret_key_file, "may be read by others");
  ::chmod(key.c_str(), 0600);
  refused(dir.path() / "none.key", read_secret_key_file, "does not exist");
  // A key list must not hold secrets, a public key file holds one key.
  refused(key, read_public_key_list, "holds a secret key");
  auto const bad = dir.path() / "bad.pub";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // it is read.
  std::ofstream{ bad } << "public-key = tooshort\n";
  refused(bad, read_public_key_file, "line 1");
  // The public key of another pair beside a secret key.
  write_key_pair(dir.path() / "other");
  auto const mixed = dir.path() / "mixed.key";
  {
    // Both keys are well formed, but they come from different pairs. The inner block closes the
    // file before it is read, and the mode is set to 0600 so that the refusal is for the mismatch
    // and not for the permissions.
    std::ofstream out{ mixed };
    out << "public-key = " << read_public_key_file(dir.path() / "other.pub") << "\n"
        << "secret-key = " << pair.secret_key << "\n";
  }
  ::chmod(mixed.c_str(), 0600);
  refused(mixed, read_secret_key_file, "not its secret key's");
}
