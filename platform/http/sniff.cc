// Content-Type guessing for bodies whose handler set none: the common signatures, then text
// versus binary.

#include <cctype>
#include <cstring>
#include <string_view>

#include "platform/http/internal.h"

namespace platform::http::internal {
namespace {

using namespace std::literals;

// Only the first 512 bytes are examined, so a control byte at offset 600 does not stop a body
// being reported as text.
constexpr size_t kSniffLen = 512;

// The whitespace skipped before the HTML and XML checks; 0x0B is not among it and counts as binary
// instead.
bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool HasPrefix(std::string_view data, std::string_view magic) {
  return data.size() >= magic.size() && data.substr(0, magic.size()) == magic;
}

// An HTML tag name compared without case, followed by a space or ">".
bool HtmlTag(std::string_view data, std::string_view tag) {
  // Needs one byte past the tag. The table holds upper-case tags, so "<html>" matches "<HTML", and
  // "<BR>" does not match "<B" because 'R' follows.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(data[i])) != tag[i]) return false;
  }
  char after = data[tag.size()];
  return after == ' ' || after == '>';
}

// Control bytes other than tab, line feed, form feed, carriage return and 0x1B mark a body as
// binary.
bool Binary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

// Checks run in a fixed order: charset prefixes on the raw bytes, then HTML and XML on the text
// after leading whitespace, then signatures and fixed offsets on the raw bytes, and last a scan
// for binary bytes. The first hit wins, and empty data comes out as text/plain.
std::string SniffContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  if (HasPrefix(data, "\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (HasPrefix(data, "\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (HasPrefix(data, "\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  std::string_view text = data;
  while (!text.empty() && IsWS(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  static constexpr const char* kHtmlTags[] = {"<!DOCTYPE HTML",
                                              "<HTML",
                                              "<HEAD",
                                              "<SCRIPT",
                                              "<IFRAME",
                                              "<H1",
                                              "<DIV",
                                              "<FONT",
                                              "<TABLE",
                                              "<A",
                                              "<STYLE",
                                              "<TITLE",
                                              "<B",
                                              "<BODY",
                                              "<BR",
                                              "<P",
                                              "<!--"};
  for (const char* tag : kHtmlTags) {
    if (HtmlTag(text, tag)) return "text/html; charset=utf-8";
  }
  if (HasPrefix(text, "<?xml")) return "text/xml; charset=utf-8";

  struct Magic {
    std::string_view prefix;
    const char* type;
  };
  // The sv literals keep their full lengths, so a prefix that starts with or contains a zero byte
  // is compared whole rather than cut at it.
  static constexpr Magic kMagic[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\r\n\x1A\n"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"BM"sv, "image/bmp"},
      {"OggS\x00"sv, "application/ogg"},
      {"ID3"sv, "audio/mpeg"},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const Magic& m : kMagic) {
    if (HasPrefix(data, m.prefix)) return m.type;
  }
  // A RIFF container names its form in bytes 8 to 11, so at least 12 bytes are needed before
  // reading them.
  if (data.size() >= 12 && HasPrefix(data, "RIFF")) {
    std::string_view form = data.substr(8, 4);
    if (form == "WAVE") return "audio/wave";
    if (form == "AVI ") return "video/avi";
    if (form == "WEBP") return "image/webp";
  }
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp") return "video/mp4";
  // Needs 262 bytes to read bytes 257 to 261; a shorter body falls through to the binary scan.
  if (data.size() >= 262 && data.substr(257, 5) == "ustar") return "application/x-tar";

  for (unsigned char c : data) {
    if (Binary(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace platform::http::internal
