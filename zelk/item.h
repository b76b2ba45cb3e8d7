#ifndef ZELK_ITEM_H_
#define ZELK_ITEM_H_

#include <chrono>
#include <string>

#include "platform/io.h"
#include "trisk/trisk.h"
#include "zelk/attrs.h"

namespace zelk {

// One log entry. Built by the log step on the logging thread and handed to the handler, which
// may change its attributes before writing it. Not thread-safe: one thread owns an entry.
struct LogItem {
  std::chrono::system_clock::time_point When;  // written in the local time zone
  Attrs Attr;
  std::string Mesg;  // the filled template, not yet cleaned

  // Appends the entry text:
  //   "- 20060102_150405.000Z0700: " message line (or "|" and two-space indented lines),
  //   then "  key: value" per attribute in key order ("callstack" last, as "  - " lines).
  void AppendTo(std::string* out) const;

  // Writes the entry text to w in one write. Returns an error when w takes fewer bytes.
  trisk::Error Flush(platform::Writer& w) const;
};

// An entry sink. Emit is called on the logging thread, once per entry, and may be called from
// many threads at once; implementations serialise as they need.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Emit(LogItem& entry) = 0;
};

}  // namespace zelk

#endif  // ZELK_ITEM_H_
