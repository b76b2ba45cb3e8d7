#include "nemb/props.h"

#include <cstring>

namespace nemb {
namespace {

size_t ListSize(std::span<const Prop> sets, size_t trailing_len) {
  size_t n = 0;
  for (const Prop& p : sets) n += p.Size();  // Size() already counts the set's marker
  return n + trailing_len + 2;
}

// Writes the sets, each with its marker, then (with trailing data) the end-of-list marker and
// the trailing bytes. out has room for ListSize(). Returns the result's length.
size_t WriteList(std::span<const Prop> sets, std::optional<std::span<const uint8_t>> trailing,
                 uint8_t* out) {
  uint8_t* w = out;
  for (const Prop& p : sets) {
    // Entries are kept in tag order, so the set goes out as it is stored, with no sort and no
    // scratch list.
    for (const auto& e : internal::PropAccess::Entries(p)) {
      *w++ = e.tag;
      *w++ = static_cast<uint8_t>(e.value.size());
      std::memcpy(w, e.value.data(), e.value.size());
      w += e.value.size();
    }
    *w++ = 0;
    *w++ = 0;
  }
  if (trailing) {
    *w++ = 0;
    *w++ = 0;
    if (!trailing->empty()) std::memcpy(w, trailing->data(), trailing->size());
    w += trailing->size();
    return static_cast<size_t>(w - out);
  }
  const auto n = static_cast<size_t>(w - out);
  return n < 2 ? 0 : n - 2;  // drop the last set's marker; an empty list has none to drop
}

// Steps over one entry of validated input at pos; returns the tag.
uint8_t Skip(std::span<const uint8_t> in, size_t& pos) {
  const uint8_t tag = in[pos];
  pos += 2 + in[pos + 1];
  return tag;
}

ParseResult Failed(const Error& err) {
  ParseResult r;
  r.err = &err;
  return r;
}

}  // namespace

Written Props::SerializeTo(std::span<uint8_t> buf,
                           std::optional<std::span<const uint8_t>> trailing) const {
  const size_t size = ListSize(sets_, trailing ? trailing->size() : 0);
  Written out;
  uint8_t* dst;
  if (buf.size() >= size) {
    dst = buf.data();
    out.in_caller_buffer_ = true;
  } else {
    out.own_.resize(size);
    dst = out.own_.data();
  }
  const size_t n = WriteList(sets_, trailing, dst);
  out.view_ = std::span<const uint8_t>(dst, n);
  return out;
}

std::vector<uint8_t> Props::Serialize() const {
  std::vector<uint8_t> out(ListSize(sets_, 0));
  out.resize(WriteList(sets_, std::nullopt, out.data()));
  return out;
}

std::vector<uint8_t> Prop::Serialize() const {
  std::span<const Prop> one(this, 1);
  std::vector<uint8_t> out(ListSize(one, 0));
  out.resize(WriteList(one, std::nullopt, out.data()));
  return out;
}

ParseResult Parse(std::span<const uint8_t> input) {
  const size_t n = input.size();
  // First pass: check the whole input and count the sets, so that a failure allocates
  // nothing and the list is allocated once.
  size_t sets = 0;
  size_t end = n;  // where the list ends: the input's end or just past the end-of-list marker
  bool open = false;
  for (size_t pos = 0;;) {
    if (pos == n) {
      sets += open;
      break;
    }
    if (n - pos == 1) return Failed(ErrUnexpectedEOF());
    const uint8_t tag = input[pos];
    const uint8_t len = input[pos + 1];
    if (tag == 0 && len != 0) return Failed(ErrInvalidSequence());
    pos += 2;
    if (n - pos < len) return Failed(ErrUnexpectedEOF());
    pos += len;
    if (tag != 0) {
      open = true;
    } else if (open) {
      ++sets;
      open = false;
    } else {
      end = pos;
      break;
    }
  }

  // Second pass over checked input: build the sets, each sized by a look-ahead over its
  // entries' headers.
  ParseResult r;
  r.props.reserve(sets);
  r.trailing = input.subspan(end);
  size_t pos = 0;
  for (size_t s = 0; s < sets; ++s) {
    size_t count = 0;
    for (size_t p = pos; p < end && input[p] != 0; Skip(input, p)) ++count;
    Prop set;
    internal::PropAccess::Reserve(set, count);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t tag = input[pos];
      const size_t len = input[pos + 1];
      const auto* value = reinterpret_cast<const char*>(input.data() + pos + 2);
      internal::PropAccess::Append(set, tag, std::string_view(value, len));
      pos += 2 + len;
    }
    pos += 2;  // the set's marker (or past the end, for a set closed by the end of the input)
    r.props.push_back(std::move(set));
  }
  return r;
}

}  // namespace nemb
