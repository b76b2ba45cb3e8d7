/*
 * Exposes three player files embedded in the binary as named byte views, each spanning its start
 * and end symbols; Files builds them once into a static array and returns a span over it.
 */
#include "player/files.h"

#include <array>

// Start and end of each file's bytes, defined by the generated assembler file.
extern "C" {
extern const char revevaz_player_hls_css[], revevaz_player_hls_css_end[];
extern const char revevaz_player_hls_min_js[], revevaz_player_hls_min_js_end[];
extern const char revevaz_player_index_html[], revevaz_player_index_html_end[];
}

namespace player {
namespace {

std::string_view Bytes(const char* begin, const char* end) {
  // The length is end minus begin, so equal pointers give an empty view.
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

}  // namespace

std::span<const File> Files() {
  static const std::array<File, 3> kFiles = {{
      {"player/hls.css", Bytes(revevaz_player_hls_css, revevaz_player_hls_css_end)},
      {"player/hls.min.js", Bytes(revevaz_player_hls_min_js, revevaz_player_hls_min_js_end)},
      {"player/index.html", Bytes(revevaz_player_index_html, revevaz_player_index_html_end)},
  }};
  // The array is static, so the span stays valid for the program's life.
  return kFiles;
}

}  // namespace player
