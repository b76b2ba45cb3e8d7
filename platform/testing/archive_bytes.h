#ifndef PLATFORM_TESTING_ARCHIVE_BYTES_H_
#define PLATFORM_TESTING_ARCHIVE_BYTES_H_

// Archives built byte by byte for tests, so that a header can be damaged, cut or given a
// compression method exactly where a case needs it: ustar members and stored zip members.
// Needs zlib (crc32).

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

struct TarMember {
  std::string name;
  std::string data;
  char type = '0';  // a regular file; 'x' a pax header for the next member
};

// A ustar header block.
inline std::string TarHeader(const TarMember& m) {
  std::string h(512, '\0');
  h.replace(0, m.name.size(), m.name);
  h.replace(100, 7, "0000644");
  h.replace(108, 7, "0000000");
  h.replace(116, 7, "0000000");
  char size[13];
  std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(m.data.size()));
  h.replace(124, 11, size);
  h.replace(136, 11, "00000000000");
  h[156] = m.type;
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char chk[8];
  std::snprintf(chk, sizeof chk, "%06o", sum);
  h.replace(148, 7, std::string(chk, 6) + '\0');
  return h;
}

// A whole tar archive; `offsets` receives where each header starts.
inline std::string Tar(const std::vector<TarMember>& members,
                       std::vector<std::size_t>* offsets = nullptr) {
  std::string out;
  for (const TarMember& m : members) {
    if (offsets != nullptr) offsets->push_back(out.size());
    out += TarHeader(m);
    out += m.data;
    out.append((512 - m.data.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

inline void Put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>(v >> 8);
}
inline void Put32(std::string& s, std::uint32_t v) {
  Put16(s, static_cast<std::uint16_t>(v & 0xffff));
  Put16(s, static_cast<std::uint16_t>(v >> 16));
}

struct ZipMember {
  std::string name;
  std::string data;  // stored as it is, whatever `method` says
  std::uint16_t method = 0;
  bool bad_crc = false;
  // The size the central directory gives instead of the data's (in a zip64 extra field when
  // it needs one).
  std::optional<std::uint64_t> declare = std::nullopt;
};

// A zip archive of stored members, with a central directory listing them all.
inline std::string Zip(const std::vector<ZipMember>& members) {
  std::string out, central;
  for (const ZipMember& m : members) {
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()),
                                         static_cast<uInt>(m.data.size()))) ^
        (m.bad_crc ? 1u : 0u);
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const auto size = static_cast<std::uint32_t>(m.data.size());
    const auto name_len = static_cast<std::uint16_t>(m.name.size());
    Put32(out, 0x04034b50);
    for (std::uint16_t v :
         {std::uint16_t{20}, std::uint16_t{0}, m.method, std::uint16_t{0}, std::uint16_t{0x21}}) {
      Put16(out, v);
    }
    Put32(out, crc);
    Put32(out, size);
    Put32(out, size);
    Put16(out, name_len);
    Put16(out, 0);
    out += m.name + m.data;

    Put32(central, 0x02014b50);
    for (std::uint16_t v : {std::uint16_t{20}, std::uint16_t{20}, std::uint16_t{0}, m.method,
                            std::uint16_t{0}, std::uint16_t{0x21}}) {
      Put16(central, v);
    }
    Put32(central, crc);
    const std::uint64_t declared = m.declare.value_or(size);
    const bool zip64 = declared >= 0xffffffff;
    std::string extra;
    if (zip64) {
      Put16(extra, 1);
      Put16(extra, 16);
      Put32(extra, static_cast<std::uint32_t>(declared));
      Put32(extra, static_cast<std::uint32_t>(declared >> 32));
      Put32(extra, size);
      Put32(extra, 0);
    }
    Put32(central, zip64 ? 0xffffffff : size);
    Put32(central, zip64 ? 0xffffffff : static_cast<std::uint32_t>(declared));
    for (std::uint16_t v : {name_len, static_cast<std::uint16_t>(extra.size()), std::uint16_t{0},
                            std::uint16_t{0}, std::uint16_t{0}}) {
      Put16(central, v);
    }
    Put32(central, 0);
    Put32(central, offset);
    central += m.name + extra;
  }
  const auto cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<std::uint16_t>(members.size()));
  Put16(out, static_cast<std::uint16_t>(members.size()));
  Put32(out, static_cast<std::uint32_t>(central.size()));
  Put32(out, cd_offset);
  Put16(out, 0);
  return out;
}

}  // namespace platform::testing

#endif  // PLATFORM_TESTING_ARCHIVE_BYTES_H_
