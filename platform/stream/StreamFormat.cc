/*
 * Writes and reads the event stream's binary messages: a header, then one record per product made
 * of a small head, four names and the data, with all integers least significant byte first.
 * MessageBuilder reserves room for the header, appends records and fills the header in last, when
 * the count and size are known. decode() checks each length before it reads what the length
 * covers, and gives up at the first contradiction. The product data it returns points into the
 * caller's bytes, which must therefore outlive the message.
 */
#include "StreamFormat.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace trevan::stream {

  namespace {

    constexpr char magic[4] = { 'T', 'R', 'V', 'S' };

    template<class T>
    T get(std::byte const* p)
    {
      T v = 0;
      // Each byte is widened to T before the shift, so that the 56-bit shift of a 64-bit value is
      // defined. Working bytewise also makes the result independent of the machine's byte order
      // and of p's alignment: 0x34 0x12 reads as 0x1234.
      for (std::size_t i = 0; i < sizeof(T); ++i)
        v |= static_cast<T>(static_cast<T>(std::to_integer<unsigned>(p[i])) << (8 * i));
      return v;
    }

    // The inverse of get(): 0x1234 is stored as 0x34 0x12.
    template<class T>
    void put(std::byte* p, T v)
    {
      for (std::size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<std::byte>((v >> (8 * i)) & 0xff);
    }

    // decode() reads the same offsets, so the two must change together. The last field ends at
    // byte 64, which p must have room for; record_bytes counts what follows the header, not the
    // header itself.
    void write_header(std::byte* p, Header const& h, std::uint32_t products,
                      std::uint64_t record_bytes)
    {
      std::memcpy(p, magic, 4);
      put<std::uint16_t>(p + 4, stream_format_version);
      put<std::uint16_t>(p + 6, static_cast<std::uint16_t>(h.kind));
      put<std::uint64_t>(p + 8, h.stream_id);
      put<std::uint64_t>(p + 16, h.sequence);
      put<std::uint32_t>(p + 24, h.run);
      put<std::uint32_t>(p + 28, h.subrun);
      put<std::uint32_t>(p + 32, h.event);
      put<std::uint32_t>(p + 36, h.index_in_run);
      put<std::uint64_t>(p + 40, h.time);
      put<std::uint32_t>(p + 48, products);
      put<std::uint32_t>(p + 52, 0);
      put<std::uint64_t>(p + 56, record_bytes);
    }

    // Plain ASCII whatever the locale, and defined for negative char values too, which
    // std::isalnum is not.
    bool is_alnum(char c)
    {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    }

  }

  char const* to_string(Kind kind)
  {
    switch (kind) {
      case Kind::event:
        return "event";
      case Kind::end_of_run:
        return "end of run";
      case Kind::end_of_data:
        return "end of data";
    }
    return "unknown";
  }

  // Looks at length and characters only, not at whether the type exists: "std::vector<int>"
  // passes, "f()" does not.
  bool plausible_type_name(std::string_view name)
  {
    if (name.empty() || name.size() > max_name_bytes) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
      return is_alnum(c) || c == ':' || c == '_' || c == '<' || c == '>' || c == ',' || c == ' ';
    });
  }

  // Stricter than for types, as letters and digits alone are allowed: "hits2" passes, "raw_hits"
  // does not.
  bool plausible_product_name(std::string_view name, bool may_be_empty)
  {
    if (name.empty()) return may_be_empty;
    return name.size() <= max_name_bytes && std::all_of(name.begin(), name.end(), is_alnum);
  }

  // On failure returns nothing and puts the reason in error; on success error is left as it was.
  std::optional<Message> decode(std::span<std::byte const> bytes, Limits const& limits,
                                std::string& error)
  {
    auto fail = [&](std::string what) -> std::optional<Message> {
      error = std::move(what);
      return std::nullopt;
    };
    if (bytes.size() > limits.max_message_bytes)
      return fail("a message of " + std::to_string(bytes.size()) + " bytes, above the limit of " +
                  std::to_string(limits.max_message_bytes));
    // Must come before the first get(), since the header fields are read without further checks.
    if (bytes.size() < header_bytes)
      return fail("a message of " + std::to_string(bytes.size()) +
                  " bytes, shorter than the header");
    std::byte const* p = bytes.data();
    if (std::memcmp(p, magic, 4) != 0) return fail("a message that is not of the event stream");
    auto const version = get<std::uint16_t>(p + 4);
    if (version != stream_format_version)
      return fail("a message of format version " + std::to_string(version) + " (this job reads " +
                  std::to_string(stream_format_version) + ")");
    Message m;
    auto const kind = get<std::uint16_t>(p + 6);
    if (kind < 1 || kind > 3) return fail("a message of unknown kind " + std::to_string(kind));
    m.header.kind = static_cast<Kind>(kind);
    m.header.stream_id = get<std::uint64_t>(p + 8);
    m.header.sequence = get<std::uint64_t>(p + 16);
    m.header.run = get<std::uint32_t>(p + 24);
    m.header.subrun = get<std::uint32_t>(p + 28);
    m.header.event = get<std::uint32_t>(p + 32);
    m.header.index_in_run = get<std::uint32_t>(p + 36);
    m.header.time = get<std::uint64_t>(p + 40);
    auto const count = get<std::uint32_t>(p + 48);
    auto const reserved = get<std::uint32_t>(p + 52);
    auto const record_bytes = get<std::uint64_t>(p + 56);
    if (reserved != 0) return fail("a header with reserved bits set");
    // The subtraction cannot wrap, because a message shorter than the header has been refused
    // above.
    if (record_bytes != bytes.size() - header_bytes)
      return fail("a message declaring " + std::to_string(record_bytes) +
                  " bytes of products but holding " + std::to_string(bytes.size() - header_bytes));
    if (m.header.kind == Kind::event) {
      if (m.header.sequence == 0 || m.header.index_in_run == 0 || m.header.run == 0)
        return fail("an event numbered 0 (sequence, index in its run or run)");
      // An event with index 5 and sequence number 3 is refused; equal numbers are accepted.
      if (m.header.index_in_run > m.header.sequence)
        return fail("an event whose index in its run is above its sequence number");
    } else if (count != 0) {
      return fail(std::string{ "an " } + to_string(m.header.kind) + " message holding products");
    }
    // Must precede reserve(), or a 32-bit count from the message alone could demand a huge
    // allocation.
    if (count > limits.max_products)
      return fail("a message declaring " + std::to_string(count) + " products (the limit is " +
                  std::to_string(limits.max_products) + ")");

    std::size_t at = header_bytes;
    m.products.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      std::size_t const left = bytes.size() - at;
      std::string const which = "product " + std::to_string(i + 1) + " of " + std::to_string(count);
      if (left < record_head_bytes) return fail(which + " is cut short");
      std::byte const* r = p + at;
      std::size_t const lengths[4] = { get<std::uint16_t>(r), get<std::uint16_t>(r + 2),
                                       get<std::uint16_t>(r + 4), get<std::uint16_t>(r + 6) };
      if (get<std::uint32_t>(r + 8) != 0) return fail(which + " has reserved bits set");
      auto const data_bytes = get<std::uint64_t>(r + 12);
      std::size_t names = 0;
      for (auto n : lengths) {
        if (n > max_name_bytes) return fail(which + " has a name longer than the limit");
        names += n;
      }
      if (names > left - record_head_bytes) return fail(which + " is cut short in its names");
      // Neither subtraction can wrap after the tests above. With 80 bytes behind the record head
      // and names of 30, at most 50 bytes of data can follow.
      std::size_t const after_names = left - record_head_bytes - names;
      if (data_bytes > after_names)
        return fail(which + " declares " + std::to_string(data_bytes) +
                    " bytes of data; the message holds " + std::to_string(after_names));
      if (data_bytes == 0) return fail(which + " has no data");
      auto text = [&](std::size_t from, std::size_t n) {
        return std::string_view{ reinterpret_cast<char const*>(p + from), n };
      };
      std::size_t s = at + record_head_bytes;
      ProductView v;
      v.type = text(s, lengths[0]);
      s += lengths[0];
      v.label = text(s, lengths[1]);
      s += lengths[1];
      v.instance = text(s, lengths[2]);
      s += lengths[2];
      v.process = text(s, lengths[3]);
      s += lengths[3];
      v.data = bytes.subspan(s, static_cast<std::size_t>(data_bytes));
      if (!plausible_type_name(v.type)) return fail(which + " names no plausible type");
      if (!plausible_product_name(v.label, false) || !plausible_product_name(v.instance, true) ||
          !plausible_product_name(v.process, false))
        return fail(which + " has a label, instance or process name that no product can have");
      at = s + static_cast<std::size_t>(data_bytes);
      m.products.push_back(v);
    }
    // Finds a count that is too low: 2 declared products followed by a third record have a correct
    // total size, but leave bytes over.
    if (at != bytes.size()) return fail("a message with bytes after its last product");
    return m;
  }

  MessageBuilder::MessageBuilder(Header const& header)
    : header_{ header }
    , bytes_(header_bytes)
  {
  }

  // Returns the place for the product's data, which the caller fills. It lies inside bytes_, so it
  // must be filled before the next call that changes the builder, as growing may move the buffer.
  std::span<std::byte> MessageBuilder::addProduct(std::string_view type, std::string_view label,
                                                  std::string_view instance,
                                                  std::string_view process, std::size_t data_bytes)
  {
    // Tested before anything grows, so a throw leaves the message unchanged; the limit also keeps
    // the 16-bit lengths exact.
    for (auto n : { type, label, instance, process })
      if (n.size() > max_name_bytes)
        throw std::length_error("stream product name longer than 255 bytes");
    last_start_ = bytes_.size();
    std::size_t const names = type.size() + label.size() + instance.size() + process.size();
    bytes_.resize(last_start_ + record_head_bytes + names + data_bytes);
    std::byte* r = bytes_.data() + last_start_;
    put<std::uint16_t>(r, static_cast<std::uint16_t>(type.size()));
    put<std::uint16_t>(r + 2, static_cast<std::uint16_t>(label.size()));
    put<std::uint16_t>(r + 4, static_cast<std::uint16_t>(instance.size()));
    put<std::uint16_t>(r + 6, static_cast<std::uint16_t>(process.size()));
    put<std::uint32_t>(r + 8, 0);
    put<std::uint64_t>(r + 12, static_cast<std::uint64_t>(data_bytes));
    std::byte* s = r + record_head_bytes;
    for (auto n : { type, label, instance, process }) {
      std::memcpy(s, n.data(), n.size());
      s += n.size();
    }
    ++products_;
    return { s, data_bytes };
  }

  void MessageBuilder::dropLast()
  {
    if (products_ == 0) return;
    bytes_.resize(last_start_);
    --products_;
  }

  std::vector<std::byte> MessageBuilder::finish()
  {
    // Only now are the number of products and their total size final.
    write_header(bytes_.data(), header_, products_, bytes_.size() - header_bytes);
    products_ = 0;
    // Hands the message over without copying it and leaves the builder with an empty header area;
    // header_ keeps its values, so a further message would carry the same ones.
    return std::exchange(bytes_, std::vector<std::byte>(header_bytes));
  }

}
