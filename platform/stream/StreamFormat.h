#ifndef trevan_platform_stream_StreamFormat_h
#define trevan_platform_stream_StreamFormat_h

// The messages of the live event stream (StreamOutput -> StreamInput), one ZeroMQ message each,
// all numbers little-endian:
//
//   header, 64 bytes
//     0  char[4] magic "TRVS"
//     4  u16     format version (stream_format_version)
//     6  u16     kind: 1 event, 2 end of run, 3 end of data (the publisher closes)
//     8  u64     stream id: drawn at random when the publisher starts, so that a subscriber
//                tells a restarted publisher (whose sequence starts again) from the old one
//    16  u64     sequence: events published on this stream so far, this one included (an end
//                of run or of data: the events published before it)
//    24  u32     run, 28 u32 subrun, 32 u32 event
//    36  u32     index in run: this event's place among the run's published events, from 1 (an
//                end of run: the number of events published in the run)
//    40  u64     time (the event's timestamp as the framework holds it)
//    48  u32     number of products (0 for an end of run or of data)
//    52  u32     reserved, 0
//    56  u64     bytes of product records after the header
//   product record, once per product
//     u16 type length, u16 label length, u16 instance length, u16 process length,
//     u32 reserved (0), u64 data length; then the type, label, instance and process names,
//     then the data: the product's stored form (the type named; canvas/Persistency/Common/
//     StoredForm.h) as ROOT streams it (platform/stream/StreamProducts.h).
//
// A message is decoded only when every declared size agrees with the bytes received and lies
// within the subscriber's limits; ROOT-free, so that the decoder can be fuzzed on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trevan::stream {

  inline constexpr std::uint16_t stream_format_version = 1;
  inline constexpr std::size_t header_bytes = 64;
  inline constexpr std::size_t record_head_bytes = 20;
  inline constexpr std::size_t max_name_bytes = 255;

  enum class Kind : std::uint16_t
  {
    event = 1,
    end_of_run = 2,
    end_of_data = 3
  };
  char const* to_string(Kind kind);

  struct Header
  {
    Kind kind = Kind::event;
    std::uint64_t stream_id = 0;
    std::uint64_t sequence = 0;
    std::uint32_t run = 0;
    std::uint32_t subrun = 0;
    std::uint32_t event = 0;
    std::uint32_t index_in_run = 0;
    std::uint64_t time = 0;
  };

  // One product of a message, pointing into the message's bytes.
  struct ProductView
  {
    std::string_view type; // the stored type's name, as the framework spells it
    std::string_view label;
    std::string_view instance;
    std::string_view process;
    std::span<std::byte const> data;
  };

  struct Message
  {
    Header header;
    std::vector<ProductView> products;
  };

  struct Limits
  {
    std::size_t max_message_bytes = std::size_t{ 256 } << 20;
    std::size_t max_products = 1024;
  };

  // Decodes a message; on any inconsistency, nullopt and `error` says what was wrong (for a log
  // line: never the message's bytes themselves). Never reads outside `bytes`.
  std::optional<Message> decode(std::span<std::byte const> bytes, Limits const& limits,
                                std::string& error);

  // Builds a message. Products are added with their data written straight into the message's
  // buffer (no copy of the data after it is made).
  class MessageBuilder
  {
  public:
    explicit MessageBuilder(Header const& header);
    // Adds a product; the data is then written by the caller into data(), which has
    // data_bytes bytes. Throws std::length_error for names longer than max_name_bytes.
    std::span<std::byte> addProduct(std::string_view type, std::string_view label,
                                    std::string_view instance, std::string_view process,
                                    std::size_t data_bytes);
    // Drops the product added last (its data could not be made).
    void dropLast();
    // The finished message; the builder is empty after.
    std::vector<std::byte> finish();

  private:
    Header header_;
    std::vector<std::byte> bytes_;
    std::uint32_t products_ = 0;
    std::size_t last_start_ = 0;
  };

  // Whether a type name is one the subscriber may look up: letters, digits and ":_<>, " only,
  // not empty.
  bool plausible_type_name(std::string_view name);
  // Whether a label, instance or process name can be a product's: letters and digits only (an
  // instance may be empty).
  bool plausible_product_name(std::string_view name, bool may_be_empty);

}

#endif
