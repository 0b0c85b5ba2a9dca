#ifndef artdaq_core_Data_Fragment_hh
#define artdaq_core_Data_Fragment_hh

// One board's data for one event: a few header fields, an optional metadata area and a payload,
// all held in 64-bit words. The metadata area comes first in vals_, the payload follows it.

#include "cetlib_except/exception.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

namespace artdaq {

  class Fragment
  {
  public:
    using RawDataType = std::uint64_t;
    using sequence_id_t = std::uint64_t;
    using fragment_id_t = std::uint16_t;
    using type_t = std::uint8_t;
    using timestamp_t = std::uint64_t;
    using iterator = RawDataType*;
    using const_iterator = RawDataType const*;

    static constexpr type_t InvalidFragmentType = 0;
    static constexpr type_t FirstUserFragmentType = 1;

    Fragment() = default;
    // A fragment whose payload holds payload_words zeroed 64-bit words.
    explicit Fragment(std::size_t payload_words)
      : vals_(payload_words, 0)
    {
    }
    Fragment(sequence_id_t sequence_id, fragment_id_t fragment_id,
             type_t type = InvalidFragmentType, timestamp_t timestamp = 0)
      : sequence_id_{ sequence_id }
      , fragment_id_{ fragment_id }
      , type_{ type }
      , timestamp_{ timestamp }
    {
    }
    // A fragment that takes over `words` whole: its first metadata_words are the metadata area,
    // the rest the payload (the layout of vals_, as event files hold it).
    Fragment(sequence_id_t sequence_id, fragment_id_t fragment_id, type_t type,
             timestamp_t timestamp, std::vector<RawDataType>&& words, std::size_t metadata_words)
      : sequence_id_{ sequence_id }
      , fragment_id_{ fragment_id }
      , type_{ type }
      , timestamp_{ timestamp }
      , metadata_words_{ static_cast<std::uint32_t>(metadata_words) }
      , vals_{ std::move(words) }
    {
      if (metadata_words > vals_.size())
        throw cet::exception("InvalidRequest")
          << "A Fragment of " << vals_.size() << " words cannot have a metadata area of "
          << metadata_words << " words.";
    }

    sequence_id_t sequenceID() const noexcept { return sequence_id_; }
    fragment_id_t fragmentID() const noexcept { return fragment_id_; }
    type_t type() const noexcept { return type_; }
    timestamp_t timestamp() const noexcept { return timestamp_; }
    void setSequenceID(sequence_id_t id) noexcept { sequence_id_ = id; }
    void setFragmentID(fragment_id_t id) noexcept { fragment_id_ = id; }
    void setUserType(type_t type) noexcept { type_ = type; }
    void setTimestamp(timestamp_t ts) noexcept { timestamp_ = ts; }

    // Payload size in 64-bit words.
    std::size_t dataSize() const noexcept { return vals_.size() - metadata_words_; }
    std::size_t dataSizeBytes() const noexcept { return dataSize() * sizeof(RawDataType); }
    std::size_t sizeBytes() const noexcept { return vals_.size() * sizeof(RawDataType); }
    // Sets the payload to n words; new words are zero.
    void resize(std::size_t payload_words) { vals_.resize(metadata_words_ + payload_words, 0); }
    void resizeBytes(std::size_t bytes)
    {
      resize((bytes + sizeof(RawDataType) - 1) / sizeof(RawDataType));
    }

    iterator dataBegin() noexcept { return vals_.data() + metadata_words_; }
    iterator dataEnd() noexcept { return vals_.data() + vals_.size(); }
    const_iterator dataBegin() const noexcept { return vals_.data() + metadata_words_; }
    const_iterator dataEnd() const noexcept { return vals_.data() + vals_.size(); }
    std::uint8_t* dataBeginBytes() noexcept { return reinterpret_cast<std::uint8_t*>(dataBegin()); }
    std::uint8_t const* dataBeginBytes() const noexcept
    {
      return reinterpret_cast<std::uint8_t const*>(dataBegin());
    }

    bool hasMetadata() const noexcept { return metadata_words_ != 0; }
    std::size_t sizeOfMetadata() const noexcept { return metadata_words_; }

    template<class T>
    T const* metadata() const
    {
      static_assert(std::is_trivially_copyable_v<T>);
      if (!hasMetadata())
        throw cet::exception("InvalidRequest") << "No metadata has been stored in this Fragment.";
      // Never hand out a view that reaches past the metadata area.
      if (metadata_words_ * sizeof(RawDataType) < sizeof(T))
        throw cet::exception("InvalidRequest")
          << "The metadata stored in this Fragment (" << metadata_words_ * sizeof(RawDataType)
          << " bytes) is smaller than the requested record (" << sizeof(T) << " bytes).";
      return reinterpret_cast<T const*>(vals_.data());
    }
    template<class T>
    T* metadata()
    {
      return const_cast<T*>(static_cast<Fragment const&>(*this).metadata<T>());
    }

    // Stores a copy of md in the metadata area; a fragment takes metadata only once, as the
    // data acquisition does.
    template<class T>
    void setMetadata(T const& md)
    {
      static_assert(std::is_trivially_copyable_v<T>);
      if (hasMetadata())
        throw cet::exception("InvalidRequest")
          << "Metadata has already been stored in this Fragment.";
      std::size_t const words = (sizeof(T) + sizeof(RawDataType) - 1) / sizeof(RawDataType);
      vals_.insert(vals_.begin(), words, 0);
      std::memcpy(vals_.data(), &md, sizeof(T));
      metadata_words_ = static_cast<std::uint32_t>(words);
    }

    // Spelled out rather than defaulted: ROOT's interpreter reads this header as C++17.
    bool operator==(Fragment const& other) const noexcept
    {
      return sequence_id_ == other.sequence_id_ && fragment_id_ == other.fragment_id_ &&
             type_ == other.type_ && timestamp_ == other.timestamp_ &&
             metadata_words_ == other.metadata_words_ && vals_ == other.vals_;
    }
    bool operator!=(Fragment const& other) const noexcept { return !(*this == other); }

  private:
    sequence_id_t sequence_id_ = 0;
    fragment_id_t fragment_id_ = 0;
    type_t type_ = InvalidFragmentType;
    timestamp_t timestamp_ = 0;
    std::uint32_t metadata_words_ = 0;
    std::vector<RawDataType> vals_;
  };

  using Fragments = std::vector<Fragment>;

} // namespace artdaq

#endif
