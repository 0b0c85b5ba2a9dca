#ifndef trevan_test_common_Pictures_h
#define trevan_test_common_Pictures_h

// Reads a PNG picture the way a crew's image viewer would: is it whole (the PNG signature
// first, the IEND chunk last), and, decoded through ROOT's image library, how much of it is
// drawn and in which colours.

#include <TImage.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace trevan::test {

  struct Picture
  {
    bool whole = false;
    std::string problem;
    unsigned width = 0, height = 0;
    std::vector<std::uint32_t> argb;

    // Share of the pixels that are not white (the canvas background).
    double inked_fraction() const
    {
      if (argb.empty()) return 0;
      std::size_t inked = 0;
      for (auto p : argb)
        if ((p & 0xFFFFFFu) != 0xFFFFFFu) ++inked;
      return static_cast<double>(inked) / argb.size();
    }
    // Pixels of exactly this colour.
    std::size_t count_colour(unsigned r, unsigned g, unsigned b) const
    {
      std::uint32_t const rgb = (r << 16) | (g << 8) | b;
      std::size_t n = 0;
      for (auto p : argb)
        if ((p & 0xFFFFFFu) == rgb) ++n;
      return n;
    }
  };

  inline Picture read_picture(std::filesystem::path const& file, bool decode = true)
  {
    Picture p;
    std::ifstream in{ file, std::ios::binary };
    if (!in) {
      p.problem = "cannot open " + file.string();
      return p;
    }
    std::string const bytes{ std::istreambuf_iterator<char>{ in }, {} };
    static std::string const signature{ "\x89PNG\r\n\x1a\n", 8 };
    static std::string const end{ "\0\0\0\0IEND\xae\x42\x60\x82", 12 };
    if (bytes.size() < signature.size() + end.size() || bytes.compare(0, 8, signature) != 0 ||
        bytes.compare(bytes.size() - end.size(), end.size(), end) != 0) {
      p.problem =
        file.string() + " is not a whole PNG picture (" + std::to_string(bytes.size()) + " bytes)";
      return p;
    }
    p.whole = true;
    if (!decode) return p;
    std::unique_ptr<TImage> image{ TImage::Open(file.c_str()) };
    if (!image || !image->IsValid()) {
      p.whole = false;
      p.problem = "ROOT cannot decode " + file.string();
      return p;
    }
    p.width = image->GetWidth();
    p.height = image->GetHeight();
    if (UInt_t* pixels = image->GetArgbArray())
      p.argb.assign(pixels, pixels + std::size_t{ p.width } * p.height);
    return p;
  }

}

#endif
