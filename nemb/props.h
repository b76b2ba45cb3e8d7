#ifndef NEMB_PROPS_H_
#define NEMB_PROPS_H_

// Lists of property sets and their wire form. One entry is a tag byte (1 to 255), a length
// byte and that many value bytes; a set is its entries in ascending tag order; the two bytes
// 00 00 end a set, and 00 00 where no set is open ends the list. Without trailing data a list
// S1..Sn is written S1 00 00 ... Sn; with trailing data T it is S1 00 00 ... Sn 00 00 00 00 T.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "nemb/error.h"
#include "nemb/prop.h"

namespace nemb {

// The bytes a writer produced: a view of the start of the caller's buffer when it was long
// enough, otherwise a buffer of its own. Move-only, since the view may point into the owned
// buffer; moving keeps the view valid.
class Written {
 public:
  Written(Written&&) noexcept = default;
  Written& operator=(Written&&) noexcept = default;
  Written(const Written&) = delete;
  Written& operator=(const Written&) = delete;

  std::span<const uint8_t> bytes() const { return view_; }
  const uint8_t* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  // True when the bytes lie in the caller's buffer (nothing was allocated).
  bool in_caller_buffer() const { return in_caller_buffer_; }

 private:
  friend class Props;
  Written() = default;

  std::vector<uint8_t> own_;       // empty when the caller's buffer was used
  std::span<const uint8_t> view_;  // the result, in own_ or in the caller's buffer
  bool in_caller_buffer_ = false;
};

// An ordered list of property sets. Not thread-safe, like Prop.
class Props {
 public:
  Props() = default;
  Props(std::initializer_list<Prop> sets) : sets_(sets) {}
  explicit Props(std::vector<Prop> sets) : sets_(std::move(sets)) {}

  size_t size() const { return sets_.size(); }
  bool empty() const { return sets_.empty(); }
  Prop& operator[](size_t i) { return sets_[i]; }
  const Prop& operator[](size_t i) const { return sets_[i]; }
  auto begin() const { return sets_.begin(); }
  auto end() const { return sets_.end(); }
  void push_back(Prop p) { sets_.push_back(std::move(p)); }
  void reserve(size_t n) { sets_.reserve(n); }

  // Writes the list followed, when trailing is given (even empty), by the end-of-list marker
  // and the trailing bytes. Without trailing data the last set's marker is left out of the
  // result but still written, so a caller's buffer holds 00 00 right after the result.
  //
  // The size needed is, per set, 2 + length of each value plus 2, summed, plus the trailing
  // length, plus 2. When buf.size() is at least that, the result is written from buf[0] and
  // the bytes of buf after it are left alone; otherwise exactly that much is allocated once.
  //
  // An empty list without trailing data gives no bytes (nothing to write, and no set whose
  // marker could be left off).
  Written SerializeTo(std::span<uint8_t> buf,
                      std::optional<std::span<const uint8_t>> trailing) const;

  // SerializeTo with no buffer and no trailing data.
  std::vector<uint8_t> Serialize() const;

  friend bool operator==(const Props& a, const Props& b) = default;

 private:
  std::vector<Prop> sets_;
};

// The result of Parse: on success the sets read and the trailing data with err == nullptr; on
// failure no sets, no trailing data and err pointing at ErrUnexpectedEOF() or
// ErrInvalidSequence().
struct ParseResult {
  Props props;
  // The bytes after the end-of-list marker (empty when the input ends without one). A view
  // of the input, valid as long as the input is.
  std::span<const uint8_t> trailing;
  const Error* err = nullptr;
};

// Reads a list of sets. A set ends at 00 00 or at the end of the input; 00 00 with no set open
// ends the list and the rest of the input is returned unread as trailing data. Entries may come
// in any tag order and repeat tags; values are copied into the sets. Fails with "unexpected
// EOF" when a single byte is left where an entry would begin or a value runs past the end, and
// with "nemb: invalid sequence" for a zero tag with a non-zero length. Allocates only the list,
// the sets and the values that do not fit in a short string; nothing when it fails.
ParseResult Parse(std::span<const uint8_t> input);

}  // namespace nemb

#endif  // NEMB_PROPS_H_
