// The live stream's message decoder on arbitrary bytes: it must refuse or accept without
// reading outside them, and what it accepts must build back into the same bytes.

#include "platform/stream/StreamFormat.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
  using namespace trevan::stream;
  std::span<std::byte const> const bytes{ reinterpret_cast<std::byte const*>(data), size };
  Limits limits;
  limits.max_message_bytes = 1 << 20;
  limits.max_products = 64;
  std::string error;
  auto const m = decode(bytes, limits, error);
  if (!m) {
    if (error.empty()) std::abort();
    return 0;
  }
  MessageBuilder builder{ m->header };
  for (auto const& p : m->products) {
    auto out = builder.addProduct(p.type, p.label, p.instance, p.process, p.data.size());
    std::memcpy(out.data(), p.data.data(), p.data.size());
  }
  auto const rebuilt = builder.finish();
  if (rebuilt.size() != size || std::memcmp(rebuilt.data(), data, size) != 0) std::abort();
  return 0;
}
