// Fixed-width unsigned loads in either byte order. Written out without a
// loop, so that the compiler combines the bytes into a single load (and a
// byte swap). The width-taking accessors read_uint_le and read_uint_be are
// built on these; the header decode uses them directly, since it knows
// every field's width at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

enum class byte_order { little, big };

namespace byte_order_detail {

template <byte_order order, std::size_t... i>
constexpr std::uint64_t join(const unsigned char* bytes, std::index_sequence<i...>) {
  constexpr std::size_t last = sizeof...(i) - 1;
  if constexpr (order == byte_order::little)
    return ((std::uint64_t{bytes[i]} << (8 * i)) | ...);
  else
    return ((std::uint64_t{bytes[i]} << (8 * (last - i))) | ...);
}

}  // namespace byte_order_detail

template <byte_order order, std::size_t width>
constexpr std::uint64_t load_uint(const unsigned char* bytes) {
  static_assert(width >= 1 && width <= 8);
  return byte_order_detail::join<order>(bytes, std::make_index_sequence<width>());
}
