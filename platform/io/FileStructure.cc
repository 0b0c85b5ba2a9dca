#include "FileStructure.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <sys/stat.h>
#include <zlib.h>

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

    // Little-endian 3-byte field of a compression block header.
    std::uint64_t three_bytes(std::string const& b, std::size_t at)
    {
      return static_cast<unsigned char>(b[at]) |
             (static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + 1])) << 8) |
             (static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + 2])) << 16);
    }

    // The compressed object of a record: ROOT's blocks, each a 9-byte header (algorithm's two
    // letters, method, compressed and uncompressed size, 3 bytes each, little-endian) and its
    // bytes, one after the other, filling the record and giving `objlen` bytes in all.
    std::string compression_problem(std::uint64_t at, std::uint64_t stored, std::uint64_t objlen,
                                    Reader const& read)
    {
      std::uint64_t done = 0, produced = 0;
      while (done < stored) {
        if (stored - done < 9) return "its compressed data" + at_byte(at + done) + " is cut short";
        auto const h = read(at + done, 9);
        if (!h) return "its compressed data" + at_byte(at + done) + " cannot be read";
        std::string const algorithm = h->substr(0, 2);
        if (algorithm != "ZL" && algorithm != "XZ" && algorithm != "L4" && algorithm != "ZS" &&
            algorithm != "CS")
          return "its compressed data" + at_byte(at + done) + " has no compression header";
        std::uint64_t const compressed = three_bytes(*h, 3);
        std::uint64_t const uncompressed = three_bytes(*h, 6);
        if (compressed == 0 || uncompressed == 0 || compressed > stored - done - 9)
          return "its compressed data" + at_byte(at + done) + " gives impossible sizes";
        done += 9 + compressed;
        produced += uncompressed;
        if (produced > objlen)
          return "its compressed data" + at_byte(at + done) + " gives more bytes than the record";
      }
      if (produced != objlen)
        return "its compressed data gives " + std::to_string(produced) + " of its " +
               std::to_string(objlen) + " bytes";
      return {};
    }

    // A basket: its entries end at fLast (the basket's last field), within its object; in an
    // uncompressed basket whose entries differ in size, the table of where each starts follows
    // them, and is checked too.
    std::string basket_problem(KeyHeader const& k, Fields& f, std::uint64_t nbytes,
                               Reader const& read)
    {
      f.u(2);  // the basket's version
      f.s32(); // its buffer's size
      f.s32(); // the size of its table of entries
      std::int64_t const entries = f.s32();
      std::int64_t const last = f.s32();
      if (!f.ok) return "is cut short";
      std::uint64_t const total = k.keylen + static_cast<std::uint64_t>(k.objlen);
      if (entries < 0 || last < static_cast<std::int64_t>(k.keylen) ||
          static_cast<std::uint64_t>(last) > total)
        return "gives an impossible end of its entries";
      if (total != nbytes) return {}; // compressed: the table is checked by ROOT's decompression
      std::uint64_t const after = total - static_cast<std::uint64_t>(last);
      if (after == 0) return {}; // entries of one size: no table
      if (after < 4) return "has a damaged table of its entries";
      auto const table = read(k.seek_key + static_cast<std::uint64_t>(last), after);
      if (!table) return "cannot be read";
      Fields t{ *table };
      std::int64_t const n = t.s32();
      if (!t.ok || n != entries + 1 || static_cast<std::uint64_t>(n) > (after - 4) / 4)
        return "has a damaged table of its entries";
      // A second table (displacements) may follow; then the first may carry flags in its high
      // bits, and only its size is checked.
      if (after != 4 + 4 * static_cast<std::uint64_t>(n)) return {};
      std::int64_t previous = static_cast<std::int64_t>(k.keylen);
      for (std::int64_t i = 0; i < entries; ++i) {
        std::int64_t const start = t.s32();
        if (start < previous || start > last) return "has a damaged table of its entries";
        previous = start;
      }
      return {};
    }

    // The record at `at`, which must end by `limit`: its key, whose position is its own, and,
    // for baskets and compressed objects, what they hold inside. A free gap (its size, negative)
    // gives a record without a class. Empty when it holds together, else what is wrong.
    std::string record_at(std::uint64_t at, std::uint64_t limit, Reader const& read,
                          FileRecord& record)
    {
      record = FileRecord{ at, 0, {}, {}, 0, 0 };
      // The fixed start of a key (its sizes), then the whole key.
      auto head = read(at, std::min<std::uint64_t>(limit - at, 18));
      if (!head) return "its record" + at_byte(at) + " cannot be read";
      Fields f{ *head };
      std::int64_t const nbytes = f.s32();
      f.u(2);
      f.s32();
      f.u(4);
      std::uint64_t const keylen = f.u(2);
      if (nbytes < 0) {
        if (static_cast<std::uint64_t>(-nbytes) > limit - at)
          return "its free space" + at_byte(at) + " runs past the end of its records";
        record.nbytes = static_cast<std::uint64_t>(-nbytes);
        return {};
      }
      if (!f.ok) return "its record" + at_byte(at) + " is cut short";
      if (keylen > 18) head = read(at, std::min<std::uint64_t>(limit - at, keylen));
      if (!head) return "its record" + at_byte(at) + " cannot be read";
      Fields k_fields{ *head };
      KeyHeader const k = read_key(k_fields);
      std::string const which = "its record" + at_byte(at) +
                                (k_fields.ok ? " (" + k.class_name + " \"" + k.name + "\")" : "");
      if (nbytes == 0 || !k_fields.ok || k.keylen < k_fields.at() ||
          k.keylen > static_cast<std::uint64_t>(nbytes))
        return which + " has a damaged header";
      if (static_cast<std::uint64_t>(nbytes) > limit - at)
        return which + " runs past the end of its records";
      if (k.seek_key != at) return which + " gives another position as its own";
      if (k.objlen < 0) return which + " gives a negative size";
      std::uint64_t const stored = static_cast<std::uint64_t>(nbytes) - k.keylen;
      std::uint64_t const objlen = static_cast<std::uint64_t>(k.objlen);
      if (objlen < stored) return which + " holds more bytes than its object";
      if (k.class_name == "TBasket")
        if (auto const p = basket_problem(k, k_fields, static_cast<std::uint64_t>(nbytes), read);
            !p.empty())
          return which + " " + p;
      if (objlen > stored)
        if (auto const p = compression_problem(at + k.keylen, stored, objlen, read); !p.empty())
          return which + ": " + p;
      record = FileRecord{ at,           static_cast<std::uint64_t>(nbytes),
                           k.class_name, k.name,
                           k.keylen,     objlen };
      return {};
    }

    // Every record between the first and the end the header gives, as ROOT's recovery walks
    // them, one after the other. With `records`, also those after that end (the baskets a
    // file being written holds after its last save, which ROOT's recovery may find) as far as
    // they hold together.
    std::string records_problem(std::uint64_t begin, std::uint64_t end, std::uint64_t size,
                                Reader const& read, std::vector<FileRecord>* records)
    {
      std::uint64_t at = begin;
      FileRecord record;
      while (at < end) {
        if (auto const p = record_at(at, end, read, record); !p.empty()) return p;
        if (records && !record.class_name.empty()) records->push_back(record);
        at += record.nbytes;
      }
      while (records && at < size && record_at(at, size, read, record).empty()) {
        if (!record.class_name.empty()) records->push_back(record);
        at += record.nbytes;
      }
      return {};
    }

    // The lines of a record of the records' CRC-32 (io::record_crc_name, RootIO.h): an
    // uncompressed TObjString (its byte count and version, TObject's version, unique id and
    // bits, then the string), one line "<position> <size> <CRC-32, 8 hex digits>" per record.
    struct RecordCrc
    {
      std::uint64_t at;
      std::uint64_t nbytes;
      std::uint32_t crc;
    };

    bool read_crcs(FileRecord const& r, Reader const& read, std::vector<RecordCrc>& out)
    {
      if (r.objlen != r.nbytes - r.keylen || r.objlen < 17) return false;
      auto const object = read(r.at + r.keylen, r.objlen);
      if (!object) return false;
      Fields f{ *object };
      f.u(4);
      f.u(2);
      f.u(2);
      f.u(4);
      f.u(4);
      std::string const text = f.text();
      if (!f.ok || f.at() != object->size()) return false;
      std::size_t line = 0;
      while (line < text.size()) {
        auto const stop = text.find('\n', line);
        if (stop == std::string::npos) return false;
        unsigned long long at = 0, nbytes = 0;
        unsigned crc = 0;
        int used = 0;
        std::string const one = text.substr(line, stop - line);
        if (std::sscanf(one.c_str(), "%llu %llu %8x%n", &at, &nbytes, &crc, &used) != 3 ||
            static_cast<std::size_t>(used) != one.size())
          return false;
        out.push_back({ at, nbytes, crc });
        line = stop + 1;
      }
      return true;
    }

    // Every record that a record of CRC-32s names is there, of that size and with that CRC-32.
    std::string crc_problem(std::vector<FileRecord> const& records, std::uint64_t size,
                            Reader const& read)
    {
      std::vector<RecordCrc> crcs;
      for (auto const& r : records)
        if (r.class_name == "TObjString" && r.name == crc_record_name) {
          // RootOutput writes these lists uncompressed. One stored compressed was copied from
          // another file by a tool that copies objects but not the records they name (hadd,
          // rootcp): it describes that file's records, not these.
          if (r.objlen != r.nbytes - r.keylen) return {};
          if (!read_crcs(r, read, crcs))
            return "its list of its records' CRC-32" + at_byte(r.at) + " is damaged";
        }
      // The same for a list that names a record where this file has none of that size: the
      // file was put together from others (the records themselves are checked by their
      // structure).
      for (auto const& c : crcs) {
        if (c.at > size || c.nbytes > size - c.at) continue;
        auto const found =
          std::lower_bound(records.begin(), records.end(), c.at,
                           [](FileRecord const& r, std::uint64_t at) { return r.at < at; });
        if (found == records.end() || found->at != c.at || found->nbytes != c.nbytes) return {};
      }
      for (auto const& c : crcs) {
        // Records past the end of a file cut short are not there to check.
        if (c.at > size || c.nbytes > size - c.at) continue;
        auto const found =
          std::lower_bound(records.begin(), records.end(), c.at,
                           [](FileRecord const& r, std::uint64_t at) { return r.at < at; });
        auto const bytes = read(c.at, c.nbytes);
        if (!bytes) return "its record" + at_byte(c.at) + " cannot be read";
        auto const crc = static_cast<std::uint32_t>(crc32(
          0, reinterpret_cast<Bytef const*>(bytes->data()), static_cast<uInt>(bytes->size())));
        if (crc != c.crc)
          return "its record" + at_byte(c.at) + " (" + found->class_name + " \"" + found->name +
                 "\") changed after it was written (its CRC-32 is not the one recorded)";
      }
      return {};
    }

    std::string walk(std::uint64_t size, Reader const& read, std::vector<FileRecord>* records);

    std::string check(std::uint64_t size, Reader const& read, std::vector<FileRecord>* given,
                      bool verify_crcs)
    {
      // The records are needed for the CRC-32 check even when the caller does not want them.
      std::vector<FileRecord> own;
      std::vector<FileRecord>* records = given ? given : (verify_crcs ? &own : nullptr);
      auto const problem = walk(size, read, records);
      if (!problem.empty() || !verify_crcs) return problem;
      return crc_problem(*records, size, read);
    }

    std::string walk(std::uint64_t size, Reader const& read, std::vector<FileRecord>* records)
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
      // What is not judged here is left to ROOT's recovery; the records found are still given.
      auto left_to_root = [&] {
        if (records) records_problem(begin, begin, size, read, records);
        return std::string{};
      };
      // Truncated: left to ROOT's recovery and the readers' message.
      if (end > size) return left_to_root();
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
        return left_to_root();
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
      if (seek_keys == 0) return left_to_root(); // nothing saved yet; ROOT says so
      if (nbytes_keys < 18) return "its key list" + at_byte(seek_keys) + " has an impossible size";
      if (outside(seek_keys, nbytes_keys)) return left_to_root();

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
        if (outside(k.seek_key, k.nbytes)) return left_to_root();
        // The record there starts with the same header.
        auto const rec = read(k.seek_key, std::min<std::uint64_t>(k.keylen, 4096));
        if (!rec) return which + " names a record" + at_byte(k.seek_key) + " that is cut short";
        Fields r{ *rec };
        KeyHeader const there = read_key(r);
        if (!r.ok || there.nbytes != k.nbytes || there.keylen != k.keylen || there.name != k.name ||
            there.class_name != k.class_name)
          return which + " does not match the record" + at_byte(k.seek_key);
      }
      return records_problem(begin, end, size, read, records);
    }

  } // namespace

  std::string structure_problem(std::string_view bytes, std::vector<FileRecord>* records,
                                bool verify_crcs)
  {
    return check(
      bytes.size(),
      [&](std::uint64_t at, std::uint64_t n) -> std::optional<std::string> {
        if (at > bytes.size() || n > bytes.size() - at) return std::nullopt;
        return std::string{ bytes.substr(at, n) };
      },
      records, verify_crcs);
  }

  std::string file_structure_problem(std::string const& path, std::vector<FileRecord>* records,
                                     bool verify_crcs)
  {
    struct stat st
    {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    auto const size = static_cast<std::uint64_t>(st.st_size);
    auto problem = check(
      size,
      [&](std::uint64_t at, std::uint64_t n) -> std::optional<std::string> {
        if (at > size || n > size - at || n > (std::uint64_t{ 1 } << 30)) return std::nullopt;
        std::string bytes(n, '\0');
        if (::fseeko(f, static_cast<off_t>(at), SEEK_SET) != 0) return std::nullopt;
        if (std::fread(bytes.data(), 1, n, f) != n) return std::nullopt;
        return bytes;
      },
      records, verify_crcs);
    std::fclose(f);
    return problem;
  }

}
