#ifndef zorv_Data_V1190Fragment_hh
#define zorv_Data_V1190Fragment_hh

// Read-only view of a CAEN V1190 TDC fragment: the board's output buffer as a sequence of
// 32-bit words (global header, TDC headers, measurements, TDC trailers, global trailer, ...).
// Word decodes one word; every field but the type is checked against the word type it belongs
// to, and a mismatch throws cet::exception with category "WrongV1190Word".
//
// Robustness: [dataBegin(), dataEnd()) is exactly the payload, so a walk never leaves it; a
// payload without words gives an empty walk, and front() throws (category "WrongV1190Word")
// instead of reading a word that does not exist.

#include "Data/PayloadWords.hh"
#include "artdaq-core/Data/Fragment.hh"
#include "cetlib_except/exception.h"

#include <cstddef>
#include <cstdint>

namespace zorv {

  class V1190Fragment
  {
  public:
    using word_t = std::uint32_t;

    class Word
    {
    public:
      using type_t = std::uint8_t;
      using geo_t = std::uint8_t;
      using tdc_t = std::uint8_t;
      using channel_t = std::uint8_t;
      using status_t = std::uint8_t;
      using event_id_t = std::uint16_t;
      using bunch_id_t = std::uint16_t;
      using error_flags_t = std::uint16_t;
      using event_count_t = std::uint32_t;
      using measurement_t = std::uint32_t;
      using extended_time_tag_t = std::uint32_t;

      // Value of bits 27-31.
      enum types : type_t
      {
        measurement_w = 0,
        tdc_header = 1,
        tdc_trailer = 3,
        tdc_error = 4,
        global_header = 8,
        trailer = 16,
        extended_time_tag_w = 17,
        filler = 24
      };

      Word() = default;
      constexpr explicit Word(word_t word)
        : word_{ word }
      {
      }

      constexpr word_t raw() const { return word_; }
      constexpr type_t type() const { return static_cast<type_t>(bits_(27, 5)); }

      // Passes when the word is of one of the given types; otherwise throws "WrongV1190Word"
      // naming the word's type and the first requested one.
      template<class... More>
      void check_type(types first, More... more) const
      {
        for (types const t : { first, static_cast<types>(more)... })
          if (type() == t) return;
        throw cet::exception("WrongV1190Word")
          << "type is " << static_cast<unsigned>(type()) << " while request is for "
          << static_cast<unsigned>(first);
      }

      // Global header, TDC trailer, global trailer: the board's geographical address.
      geo_t geo() const
      {
        check_type(global_header, tdc_trailer, trailer);
        return static_cast<geo_t>(bits_(0, 5));
      }
      // Measurement fields.
      bool trailing_edge() const
      {
        check_type(measurement_w);
        return bits_(26, 1) != 0;
      }
      channel_t channel() const
      {
        check_type(measurement_w);
        return static_cast<channel_t>(bits_(19, 7));
      }
      measurement_t measurement() const
      {
        check_type(measurement_w);
        return bits_(0, 19);
      }
      // Global header: the event counter.
      event_count_t event_count() const
      {
        check_type(global_header);
        return bits_(5, 22);
      }
      // TDC header, trailer and error words: which of the board's TDC chips wrote the word.
      tdc_t tdc() const
      {
        check_type(tdc_header, tdc_trailer, tdc_error);
        return static_cast<tdc_t>(bits_(24, 2));
      }
      event_id_t event_id() const
      {
        check_type(tdc_header, tdc_trailer);
        return static_cast<event_id_t>(bits_(12, 12));
      }
      bunch_id_t bunch_id() const
      {
        check_type(tdc_header);
        return static_cast<bunch_id_t>(bits_(0, 12));
      }
      // Words of one TDC chip's event, its header and trailer included.
      std::size_t tdc_word_count() const
      {
        check_type(tdc_trailer);
        return bits_(0, 12);
      }
      error_flags_t error_flags() const
      {
        check_type(tdc_error);
        return static_cast<error_flags_t>(bits_(0, 15));
      }
      extended_time_tag_t extended_time_tag() const
      {
        check_type(extended_time_tag_w);
        return bits_(0, 27);
      }
      // Global trailer: TDC error, output buffer overflow and trigger lost flags (bits 0-2).
      status_t status() const
      {
        check_type(trailer);
        return static_cast<status_t>(bits_(24, 3));
      }
      // Global trailer: words of the board's event, global header and trailer included.
      std::size_t word_count() const
      {
        check_type(trailer);
        return bits_(5, 16);
      }

    private:
      constexpr word_t bits_(unsigned first, unsigned count) const
      {
        return (word_ >> first) & ((word_t{ 1 } << count) - 1u);
      }

      word_t word_;
    };
    static_assert(sizeof(Word) == sizeof(word_t));

    struct metadata
    {
      std::uint16_t serial0;
      std::uint16_t serial1;
      std::uint16_t firmware_version;
      std::uint16_t resolution_ps;
      std::uint32_t gate_ns;
      std::int32_t pre_trigger_ns;
      std::uint8_t unused[8];
    };
    static_assert(sizeof(metadata) == 24);

    explicit V1190Fragment(artdaq::Fragment const& f)
      : data_{ f }
    {
    }

    Word const* dataBegin() const { return reinterpret_cast<Word const*>(data_.dataBegin()); }
    // The payload counts 64-bit units, two words each.
    Word const* dataEnd() const { return dataBegin() + size_words(); }
    std::size_t size_words() const { return detail::payload_words32(data_); }
    bool empty() const { return size_words() == 0; }
    // The first word; throws "WrongV1190Word" when the payload holds none.
    Word const& front() const
    {
      if (empty()) throw cet::exception("WrongV1190Word") << "fragment holds no word";
      return *dataBegin();
    }
    // Geographical address from the first global header, or -1 when there is none.
    int board_id() const
    {
      for (Word const* w = dataBegin(); w != dataEnd(); ++w)
        if (w->type() == Word::global_header) return w->geo();
      return -1;
    }

  private:
    artdaq::Fragment const& data_;
  };

} // namespace zorv

#endif
