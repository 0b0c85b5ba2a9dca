#ifndef canvas_Persistency_Provenance_Timestamp_h
#define canvas_Persistency_Provenance_Timestamp_h

#include <compare>
#include <cstdint>

namespace art {

  // A point in time as the data acquisition records it: seconds since the Unix epoch in the
  // high 32 bits, nanoseconds in the low 32 bits.
  class Timestamp
  {
  public:
    using timestamp_t = std::uint64_t;
    constexpr Timestamp() = default;
    constexpr explicit Timestamp(timestamp_t value)
      : value_{ value }
    {
    }
    static constexpr Timestamp invalidTimestamp() { return Timestamp{ 0 }; }
    constexpr timestamp_t value() const { return value_; }
    constexpr std::uint32_t timeHigh() const { return static_cast<std::uint32_t>(value_ >> 32); }
    constexpr std::uint32_t timeLow() const { return static_cast<std::uint32_t>(value_); }
    constexpr bool isValid() const { return value_ != 0; }
    constexpr auto operator<=>(Timestamp const&) const = default;

  private:
    timestamp_t value_ = 0;
  };

}

#endif
