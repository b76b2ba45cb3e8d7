// Part files: "<name>.part_<n>" in the upload directory, written through "<...>.tmp". The name
// is always a plain name (checked before any step), so the pattern "<name>.part_*" has its only
// wildcard at the end and the upload directory's own path is never read as a pattern.

#include <algorithm>
#include <charconv>
#include <string>

#include "platform/format.h"
#include "platform/fs.h"
#include "station/config.h"
#include "station/upload_internal.h"

namespace station::internal {

namespace {

constexpr std::string_view kPartMark = ".part_";

}  // namespace

std::string PartPath(std::string_view name, std::int64_t n) {
  return cfg.WorkDir + "/" + platform::Sprintf("%s.part_%d", std::string(name), n);
}

std::string TempPartPath(std::string_view name, std::int64_t n) {
  return PartPath(name, n) + ".tmp";
}

std::vector<std::string> ListParts(std::string_view name) {
  platform::Result<std::vector<std::string>> names =
      platform::Glob(cfg.WorkDir, std::string(name) + std::string(kPartMark) + "*");
  if (!names.ok()) return {};
  // The pattern also matches "<name>.part_x.part_3", a part of the name "<name>.part_x"; a
  // part of this name holds no second mark after its own.
  std::erase_if(*names, [&](const std::string& part) {
    return part.find(kPartMark, name.size() + kPartMark.size()) != std::string::npos;
  });
  return std::move(names).value();
}

bool EndsLikeAPart(std::string_view name) {
  const std::size_t digits = name.find_last_not_of("0123456789") + 1;
  return digits < name.size() && name.substr(0, digits).ends_with(kPartMark);
}

std::optional<std::int64_t> HeldChunk(std::string_view part_name) {
  const std::size_t mark = part_name.rfind(kPartMark);
  if (mark == std::string_view::npos) return std::nullopt;
  std::string_view text = part_name.substr(mark + kPartMark.size());
  // A signed decimal: an optional sign, then digits only, within 64 bits.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || negative) return std::nullopt;  // a negative number is never held
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (n < 1 || n > kMaxChunk) return std::nullopt;
  return n;
}

std::vector<std::int64_t> HeldChunks(const std::vector<std::string>& part_names) {
  std::vector<std::int64_t> held;
  held.reserve(part_names.size());
  for (const std::string& part : part_names) {
    if (std::optional<std::int64_t> n = HeldChunk(part)) held.push_back(*n);
  }
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  return held;
}

void RemoveParts(std::string_view name) {
  for (const std::string& part : ListParts(name)) RemoveQuietly(cfg.WorkDir + "/" + part);
}

void RemoveQuietly(const std::string& path) { (void)platform::Remove(path); }

}  // namespace station::internal
