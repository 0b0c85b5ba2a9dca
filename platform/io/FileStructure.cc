#include "FileStructure.h"

#include <cstdio>
#include <functional>
#include <optional>
#include <sys/stat.h>

namespace art::io {

  namespace {

    // Reads `length` bytes at `offset`; nullopt when they are not all there.
    using Reader = std::function<std::optional<std::string>(std::uint64_t, std::uint64_t)>;

    // Big-endian fields of a record, read in order; `ok` turns false on the first field past its
    // end.
    class Fields
    {
    public:
      explicit Fields(std::string bytes)
        : bytes_{ std::move(bytes) }
      {
      }
      std::uint64_t u(int size)
      {
        if (!ok || at_ + static_cast<std::size_t>(size) > bytes_.size()) {
          ok = false;
          return 0;
        }
        std::uint64_t v = 0;
        for (int i = 0; i < size; ++i)
          v = (v << 8) | static_cast<unsigned char>(bytes_[at_++]);
        return v;
      }
      std::int64_t s32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(u(4))); }
      // ROOT's string: one length byte, or 255 and a four-byte length.
      std::string text()
      {
        std::uint64_t n = u(1);
        if (n == 255) n = u(4);
        if (!ok || at_ + n > bytes_.size()) {
          ok = false;
          return {};
        }
        std::string t = bytes_.substr(at_, n);
        at_ += n;
        return t;
      }
      std::size_t at() const { return at_; }
      bool ok = true;

    private:
      std::string bytes_;
      std::size_t at_ = 0;
    };

    struct KeyHeader
    {
      std::int64_t nbytes = 0;
      std::uint64_t version = 0;
      std::int64_t objlen = 0;
      std::uint64_t keylen = 0;
      std::uint64_t cycle = 0;
      std::uint64_t seek_key = 0;
      std::uint64_t seek_pdir = 0;
      std::string class_name, name, title;
    };

    KeyHeader read_key(Fields& f)
    {
      KeyHeader k;
      k.nbytes = f.s32();
      k.version = f.u(2);
      k.objlen = f.s32();
      f.u(4); // date and time
      k.keylen = f.u(2);
      k.cycle = f.u(2);
      int const seek = k.version > 1000 ? 8 : 4;
      k.seek_key = f.u(seek);
      k.seek_pdir = f.u(seek);
      k.class_name = f.text();
      k.name = f.text();
      k.title = f.text();
      return k;
    }

    std::string at_byte(std::uint64_t where)
    {
      return " at byte " + std::to_string(where);
    }

    std::string check(std::uint64_t size, Reader const& read)
    {
      auto const head = read(0, std::min<std::uint64_t>(size, 512));
      // Not a ROOT file at all: the opening says so.
      if (!head || head->size() < 4 || head->compare(0, 4, "root") != 0) return {};
      Fields h{ *head };
      h.u(4);
      std::uint64_t const version = h.u(4);
      bool const big = version >= 1000000;
      int const seek = big ? 8 : 4;
      std::uint64_t const begin = h.u(4);
      std::uint64_t const end = h.u(seek);
      std::uint64_t const seek_free = h.u(seek);
      std::int64_t const nbytes_free = h.s32();
      h.s32(); // number of free segments
      std::int64_t const nbytes_name = h.s32();
      h.u(1);  // units
      h.s32(); // compression
      std::uint64_t const seek_info = h.u(seek);
      std::int64_t const nbytes_info = h.s32();
      if (!h.ok) return "its header is cut short";
      if (begin < 32 || begin >= size) return "its header names a first record outside the file";
      if (end > size) return {}; // truncated: left to ROOT's recovery and the readers' message
      if (end < begin) return "its header gives an end before its first record";
      auto outside = [&](std::uint64_t at, std::int64_t n) {
        return n < 0 || at > size || static_cast<std::uint64_t>(n) > size - at;
      };
      // A record past the end of the bytes there is a file cut short (or a copy of a file
      // being written that mixes two moments): left to ROOT's recovery, like a truncated one.
      if (nbytes_free < 0) return "its header gives a negative size of its list of free space";
      if (nbytes_info < 0) return "its header gives a negative size of its streamer record";
      if ((seek_free != 0 && outside(seek_free, nbytes_free)) ||
          (seek_info != 0 && outside(seek_info, nbytes_info)))
        return {};
      if (nbytes_name <= 0 || outside(begin, nbytes_name) ||
          static_cast<std::uint64_t>(nbytes_name) > 65536)
        return "its top directory's name record is damaged";

      // The top directory's record follows its name record.
      std::uint64_t const dir_at = begin + static_cast<std::uint64_t>(nbytes_name);
      auto const dir_bytes = read(dir_at, std::min<std::uint64_t>(size - dir_at, 64));
      if (!dir_bytes) return "its top directory" + at_byte(dir_at) + " is cut short";
      Fields d{ *dir_bytes };
      std::uint64_t const dir_version = d.u(2);
      d.u(4);
      d.u(4);
      std::int64_t const nbytes_keys = d.s32();
      d.s32();
      int const dseek = dir_version > 1000 ? 8 : 4;
      d.u(dseek); // the directory's own position
      d.u(dseek); // its parent
      std::uint64_t const seek_keys = d.u(dseek);
      if (!d.ok) return "its top directory" + at_byte(dir_at) + " is cut short";
      if (seek_keys == 0) return {}; // nothing saved yet; ROOT says so
      if (nbytes_keys < 18) return "its key list" + at_byte(seek_keys) + " has an impossible size";
      if (outside(seek_keys, nbytes_keys)) return {};

      auto const list = read(seek_keys, static_cast<std::uint64_t>(nbytes_keys));
      if (!list) return "its key list" + at_byte(seek_keys) + " cannot be read";
      Fields l{ *list };
      KeyHeader const own = read_key(l);
      if (!l.ok || own.nbytes != nbytes_keys || own.keylen > static_cast<std::uint64_t>(own.nbytes))
        return "its key list" + at_byte(seek_keys) + " is damaged (its own header)";
      std::int64_t const nkeys = l.s32();
      if (!l.ok || nkeys < 0 || static_cast<std::uint64_t>(nkeys) > list->size() / 18)
        return "its key list" + at_byte(seek_keys) + " is damaged (its number of keys)";
      for (std::int64_t i = 0; i < nkeys; ++i) {
        KeyHeader const k = read_key(l);
        if (!l.ok)
          return "its key list" + at_byte(seek_keys) + " is cut short at key " + std::to_string(i);
        std::string const which = "key \"" + k.name + "\" (" + k.class_name + ")";
        if (k.nbytes <= 0 || k.objlen < 0 || k.keylen > static_cast<std::uint64_t>(k.nbytes))
          return which + " has impossible sizes";
        if (outside(k.seek_key, k.nbytes)) return {};
        // The record there starts with the same header.
        auto const rec = read(k.seek_key, std::min<std::uint64_t>(k.keylen, 4096));
        if (!rec) return which + " names a record" + at_byte(k.seek_key) + " that is cut short";
        Fields r{ *rec };
        KeyHeader const there = read_key(r);
        if (!r.ok || there.nbytes != k.nbytes || there.keylen != k.keylen || there.name != k.name ||
            there.class_name != k.class_name)
          return which + " does not match the record" + at_byte(k.seek_key);
      }
      return {};
    }

  } // namespace

  std::string structure_problem(std::string_view bytes)
  {
    return check(bytes.size(),
                 [&](std::uint64_t at, std::uint64_t n) -> std::optional<std::string> {
                   if (at > bytes.size() || n > bytes.size() - at) return std::nullopt;
                   return std::string{ bytes.substr(at, n) };
                 });
  }

  std::string file_structure_problem(std::string const& path)
  {
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    auto const size = static_cast<std::uint64_t>(st.st_size);
    auto problem =
      check(size, [&](std::uint64_t at, std::uint64_t n) -> std::optional<std::string> {
        if (at > size || n > size - at || n > (std::uint64_t{ 1 } << 30)) return std::nullopt;
        std::string bytes(n, '\0');
        if (::fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0) return std::nullopt;
        if (std::fread(bytes.data(), 1, n, f) != n) return std::nullopt;
        return bytes;
      });
    std::fclose(f);
    return problem;
  }

}
