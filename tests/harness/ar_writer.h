// The one writer of ar archives for tests and fuzz seeds: the magic, then
// members whose 60-byte headers are written field by field, so that a test
// can show a broken field, a missing terminator or a header cut short as
// plainly as a good one. Header only, standard library only; the bytes go
// into any byte string (std::string, std::vector<unsigned char>).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ar_writer {

inline constexpr std::string_view ordinary_magic = "!<arch>\n";
inline constexpr std::string_view thin_magic = "!<thin>\n";
inline constexpr std::size_t header_size = 60;

// The fields of one member header; each is blank padded (or cut) to its
// width.
struct fields {
  std::string name;  // 16 bytes: "foo.o/", "/0", "/", "//", ...
  std::string size;  // 10 bytes of decimal text
  std::string terminator = "`\n";
};

// The 60 header bytes of the fields (date 0, owner 0, group 0, mode 644).
inline std::string header(const fields& h) {
  auto field = [](std::string text, std::size_t width) {
    text.resize(width, ' ');
    return text;
  };
  return field(h.name, 16) + field("0", 12) + field("0", 6) + field("0", 6) + field("644", 8) + field(h.size, 10) +
         h.terminator;
}
inline std::string header(const std::string& name, std::uint64_t size) {
  return header({name, std::to_string(size)});
}

// A member: its header, its data and the padding byte '\n' of odd sizes.
inline std::string member(const std::string& name, std::string_view data) {
  return header(name, data.size()) + std::string(data) + (data.size() % 2 ? "\n" : "");
}

// A whole archive, member by member, remembering where each member's data
// begins.
template <typename Bytes>
class builder {
 public:
  builder() = default;
  static builder ordinary() { return builder(ordinary_magic); }
  static builder thin() { return builder(thin_magic); }

  // A member with its data; the size field holds the data's size unless
  // `size_field` says otherwise. Odd data get the padding byte '\n'.
  builder& member(const std::string& name, std::string_view data, std::string size_field = "",
                  std::string terminator = "`\n") {
    return add_member(name, data.begin(), data.end(), data.size(), std::move(size_field), std::move(terminator));
  }
  template <typename Data>
    requires(!std::is_convertible_v<const Data&, std::string_view>)
  builder& member(const std::string& name, const Data& data, std::string size_field = "",
                  std::string terminator = "`\n") {
    return add_member(name, data.begin(), data.end(), data.size(), std::move(size_field), std::move(terminator));
  }
  // A header with no data behind it, as thin archives hold for members
  // that live in files of their own.
  builder& header(const std::string& name, std::string size_field = "0", std::string terminator = "`\n") {
    raw(ar_writer::header({name, std::move(size_field), std::move(terminator)}));
    data_offsets_.push_back(bytes_.size());
    return *this;
  }
  // A symbol index of 4-byte entries ("/") or 8-byte ones ("/SYM64/"),
  // naming `symbols` one-letter symbols.
  builder& symbol_index(bool sym64, std::size_t symbols = 2) {
    std::size_t width = sym64 ? 8 : 4;
    std::string data((symbols + 1) * width + symbols * 2, '\0');
    data[width - 1] = static_cast<char>(symbols);
    for (std::size_t i = 0; i < symbols; ++i) data[(symbols + 1) * width + 2 * i] = static_cast<char>('a' + i);
    return member(sym64 ? "/SYM64/" : "/", data);
  }
  builder& name_table(std::string_view text) { return member("//", text); }
  builder& raw(std::string_view text) {
    bytes_.insert(bytes_.end(), text.begin(), text.end());
    return *this;
  }

  // Where the data of the i-th member (counting from 0, special members
  // included) begins.
  std::size_t data_offset(std::size_t i) const { return data_offsets_.at(i); }
  std::size_t size() const { return bytes_.size(); }
  const Bytes& build() const { return bytes_; }

 private:
  explicit builder(std::string_view magic) : bytes_(magic.begin(), magic.end()) {}

  template <typename It>
  builder& add_member(const std::string& name, It begin, It end, std::size_t size, std::string size_field,
                      std::string terminator) {
    if (size_field.empty()) size_field = std::to_string(size);
    raw(ar_writer::header({name, std::move(size_field), std::move(terminator)}));
    data_offsets_.push_back(bytes_.size());
    bytes_.insert(bytes_.end(), begin, end);
    if (size % 2 != 0) bytes_.push_back('\n');
    return *this;
  }

  Bytes bytes_;
  std::vector<std::size_t> data_offsets_;
};

}  // namespace ar_writer
