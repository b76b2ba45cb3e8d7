#ifndef VORN_INTERNAL_PRINTER_H_
#define VORN_INTERNAL_PRINTER_H_

// The language printer of one request: printf-style formatting with the number conventions
// of the negotiated language. Messages are never translated; only numbers change (English and
// Simplified Chinese both group digits by three with ",").
//
// Immutable; thread-safe. Made per request and never shared between requests.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vorn/internal/any.h"

namespace vorn::internal {

class Printer {
 public:
  // `tag` is the BCP 47 text of the language, as sent in "Content-Language".
  explicit Printer(std::string tag) : tag_(std::move(tag)) {}

  const std::string& Tag() const { return tag_; }

  std::string Sprintf(std::string_view format, std::span<const Any> args) const {
    return Sprint(format, args, /*grouping=*/true);
  }
  template <class... A>
  std::string Sprintf(std::string_view format, const A&... args) const {
    return platform::GroupingSprintf(format, args...);
  }

 private:
  const std::string tag_;
};

using PrinterPtr = std::shared_ptr<const Printer>;

// A printer for the language of `tag`; English ("en") when the tag is not a well-formed
// BCP 47 tag.
PrinterPtr NewPrinter(std::string_view tag);

}  // namespace vorn::internal

#endif  // VORN_INTERNAL_PRINTER_H_
