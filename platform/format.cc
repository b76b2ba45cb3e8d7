// printf-style rendering. The directive grammar and the fault texts follow the classic
// "%!verb(type=value)" conventions, so that messages built by different parts of the service
// read alike. Everything is appended to one reserved string; no streams.

#include "platform/format.h"

#include <charconv>

#include "platform/format_printer.h"
#include "platform/strconv.h"
#include "platform/unicode.h"

namespace platform::format_internal {
namespace {

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so the two-byte "é" counts 1.
// Pad uses this, so widths are measured in characters rather than bytes.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Writes two hex digits per byte, high nibble first: "A" (0x41) becomes "41".
void AppendHexBytes(std::string& out, std::string_view s, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
}

}  // namespace

// Reads a run of decimal digits at pos_ and consumes every digit. It stops adding digits once the
// value reaches 1000000, so the result stays below 10000000 and fits an int. Returns false when no
// digit was there, leaving *n at 0.
bool Printer::ReadNumber(int* n) {
  const std::size_t start = pos_;
  long v = 0;
  while (pos_ < format_.size() && format_[pos_] >= '0' && format_[pos_] <= '9') {
    if (v < 1000000) v = v * 10 + (format_[pos_] - '0');
    ++pos_;
  }
  *n = static_cast<int>(v);
  return pos_ > start;
}

// Handles an explicit 1-based argument index "[n]" at pos_. On success arg_num_ becomes n-1 and
// after_index_ is set. A missing "]", a non-digit, an empty "[]", 0 or an index past the arguments
// sets good_arg_num_ to false. Any bracket sets reordered_, which turns off the EXTRA report in
// Run.
void Printer::ArgIndex() {
  after_index_ = false;
  if (pos_ >= format_.size() || format_[pos_] != '[') return;
  reordered_ = true;
  const std::size_t close = format_.find(']', pos_);
  if (close == std::string_view::npos) {
    // Without a "]" only the "[" is skipped, and what follows is parsed as the rest of the
    // directive.
    ++pos_;
    good_arg_num_ = false;
    return;
  }
  int index = 0;
  bool ok = close > pos_ + 1;
  for (std::size_t k = pos_ + 1; k < close && ok; ++k) {
    if (format_[k] < '0' || format_[k] > '9') {
      ok = false;
    } else if (index < 1000000) {
      index = index * 10 + (format_[k] - '0');
    }
  }
  pos_ = close + 1;
  if (ok && index >= 1 && static_cast<std::size_t>(index) <= args_.size()) {
    arg_num_ = static_cast<std::size_t>(index - 1);
    after_index_ = true;
  } else {
    good_arg_num_ = false;
  }
}

std::string Printer::Run() {
  const std::size_t n = format_.size();
  // Each pass copies literal text up to the next "%". It then parses one directive in order:
  // flags, an argument index, width, precision, another index and the verb.
  while (pos_ < n) {
    const std::size_t pct = format_.find('%', pos_);
    if (pct == std::string_view::npos) {
      out_.append(format_.substr(pos_));
      break;
    }
    out_.append(format_.substr(pos_, pct - pos_));
    pos_ = pct + 1;
    // Flags and index validity are reset for each directive. arg_num_ carries over, so the next
    // directive takes the next argument.
    d_ = Directive{};
    good_arg_num_ = true;
    for (; pos_ < n; ++pos_) {
      const char c = format_[pos_];
      if (c == '#') {
        d_.sharp = true;
      } else if (c == '0') {
        // "-" overrides "0" in either order: a "0" after "-" is ignored, and a "-" after "0"
        // clears it.
        d_.zero = !d_.minus;
      } else if (c == '+') {
        d_.plus = true;
      } else if (c == '-') {
        d_.minus = true;
        d_.zero = false;
      } else if (c == ' ') {
        d_.space = true;
      } else {
        break;
      }
    }
    ArgIndex();
    // "*" takes the width from the next argument, which must be an integer. A negative width means
    // left-justify, so -5 sets minus with width 5.
    if (pos_ < n && format_[pos_] == '*') {
      ++pos_;
      if (good_arg_num_ && arg_num_ < args_.size() &&
          (args_[arg_num_].kind == Kind::kInt || args_[arg_num_].kind == Kind::kUint)) {
        const Arg& w = args_[arg_num_++];
        long long v = w.kind == Kind::kInt ? w.i : static_cast<long long>(w.u);
        if (v < 0) {
          d_.minus = true;
          d_.zero = false;
          v = -v;
        }
        d_.width = v > 1000000 ? 1000000 : static_cast<int>(v);
      } else {
        out_ += "%!(BADWIDTH)";
        // A bad width argument is still consumed, so later directives keep their positions.
        if (arg_num_ < args_.size()) ++arg_num_;
      }
      after_index_ = false;
    } else {
      int w;
      if (ReadNumber(&w)) {
        d_.width = w;
        // "%[1]5d" is rejected here, while "%5[1]d" is accepted, because there the index is read
        // just before the verb.
        if (after_index_) good_arg_num_ = false;  // an index belongs after the width
      }
    }
    if (pos_ < n && format_[pos_] == '.') {
      ++pos_;
      if (after_index_) good_arg_num_ = false;
      ArgIndex();
      int p = 0;
      // A "." with no digits gives precision 0, so "%.s" prints nothing.
      ReadNumber(&p);
      d_.prec = p;
    }
    // An index is looked for just before the verb unless one was read already after the flags or
    // the ".".
    if (!after_index_) ArgIndex();
    if (pos_ >= n) {
      out_ += "%!(NOVERB)";
      break;
    }
    char32_t verb;
    // The verb is a whole UTF-8 character, so a multi-byte verb appears intact in fault texts.
    pos_ += DecodeRune(format_.substr(pos_), &verb);
    // "%%" prints a percent sign and consumes no argument.
    if (verb == '%') {
      out_ += '%';
    } else if (!good_arg_num_) {
      out_ += "%!";
      AppendVerb(verb);
      out_ += "(BADINDEX)";
    } else if (arg_num_ >= args_.size()) {
      out_ += "%!";
      AppendVerb(verb);
      out_ += "(MISSING)";
    } else {
      PrintArg(args_[arg_num_++], verb);
    }
  }
  // Leftover arguments are listed as type=value only when no explicit index was used, since with
  // indexes arguments may be taken out of order or skipped.
  if (!reordered_ && arg_num_ < args_.size()) {
    out_ += "%!(EXTRA ";
    for (std::size_t k = arg_num_; k < args_.size(); ++k) {
      if (k > arg_num_) out_ += ", ";
      if (args_[k].kind == Kind::kNil) {
        out_ += "<nil>";
        continue;
      }
      out_ += args_[k].type_name();
      out_ += '=';
      PrintValue(args_[k]);
    }
    out_ += ')';
  }
  return std::move(out_);
}

// Pads the text written since start to d_.width characters: spaces after it when minus is set,
// otherwise zeros or spaces inserted before it. For example, width 5 on "ab" gives "   ab". A
// negative width means no padding.
void Printer::Pad(std::size_t start) {
  if (d_.width < 0) return;
  const std::size_t have = RuneCount(std::string_view(out_).substr(start));
  const auto want = static_cast<std::size_t>(d_.width);
  if (have >= want) return;
  if (d_.minus) {
    out_.append(want - have, ' ');
  } else {
    out_.insert(start, want - have, d_.zero ? '0' : ' ');
  }
}

// Prints an argument as %v with no flags, for use inside fault texts, then restores the directive
// being handled.
void Printer::PrintValue(const Arg& a) {
  const Directive saved = d_;
  d_ = Directive{};
  PrintArg(a, 'v');
  d_ = saved;
}

// Writes the fault text for a verb the argument's kind does not take, in the form
// "%!d(<type>=<value>)", or "%!d(<nil>)" for a nil argument.
void Printer::BadVerb(const Arg& a, char32_t verb) {
  out_ += "%!";
  AppendVerb(verb);
  out_ += '(';
  if (a.kind == Kind::kNil) {
    out_ += "<nil>";
  } else {
    out_ += a.type_name();
    out_ += '=';
    PrintValue(a);
  }
  out_ += ')';
}

void Printer::PrintArg(const Arg& a, char32_t verb) {
  if (verb == 'T') {
    const std::size_t start = out_.size();
    out_ += a.type_name();
    Pad(start);
    return;
  }
  switch (a.kind) {
    case Kind::kNil:
      if (verb == 'v' || verb == 's') {
        const std::size_t start = out_.size();
        out_ += "<nil>";
        Pad(start);
      } else {
        BadVerb(a, verb);
      }
      return;
    case Kind::kBool:
      if (verb == 'v' || verb == 't') {
        const std::size_t start = out_.size();
        out_ += a.b ? "true" : "false";
        Pad(start);
      } else {
        BadVerb(a, verb);
      }
      return;
    case Kind::kInt:
    case Kind::kUint: {
      const bool negative = a.kind == Kind::kInt && a.i < 0;
      // Integers are split into sign and magnitude. Computing 0 minus the unsigned value gives the
      // magnitude of the most negative number without overflow: INT64_MIN yields
      // 9223372036854775808.
      const std::uint64_t mag = a.kind == Kind::kUint ? a.u
                                : negative            ? 0 - static_cast<std::uint64_t>(a.i)
                                                      : static_cast<std::uint64_t>(a.i);
      switch (verb) {
        case 'v':
        case 'd':
          Integer(mag, negative, 10, verb);
          return;
        case 'b':
          Integer(mag, negative, 2, verb);
          return;
        case 'o':
        case 'O':
          Integer(mag, negative, 8, verb);
          return;
        case 'x':
        case 'X':
          Integer(mag, negative, 16, verb);
          return;
        case 'c': {
          const std::size_t start = out_.size();
          // Negative values and values past U+10FFFF become U+FFFD, the replacement character.
          AppendRune(out_, negative || mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag));
          Pad(start);
          return;
        }
        case 'q': {
          const std::size_t start = out_.size();
          const char32_t r = negative || mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag);
          AppendQuoteRune(out_, r);
          Pad(start);
          return;
        }
        default:
          BadVerb(a, verb);
          return;
      }
    }
    case Kind::kFloat64:
    case Kind::kFloat32:
      Float(a.f, a.kind == Kind::kFloat32, verb);
      return;
    case Kind::kComplex: {
      if (verb != 'v' && verb != 'g' && verb != 'G' && verb != 'e' && verb != 'E' && verb != 'f' &&
          verb != 'F') {
        BadVerb(a, verb);
        return;
      }
      // A complex number prints as "(re+imi)": width is turned off for the parts and applied once
      // to the whole. plus is forced on the imaginary part so that its sign always appears.
      const Directive saved = d_;
      const std::size_t start = out_.size();
      d_.width = -1;
      out_ += '(';
      Float(a.f, false, verb);
      d_.plus = true;
      Float(a.imag, false, verb);
      out_ += "i)";
      d_ = saved;
      Pad(start);
      return;
    }
    case Kind::kString:
      Text(std::string_view(static_cast<const char*>(a.ptr), a.len), verb, a);
      return;
    case Kind::kBytes:
      Bytes(std::string_view(static_cast<const char*>(a.ptr), a.len), verb, a);
      return;
    case Kind::kText: {
      // A kText argument is first turned into a string by its render function and then handled as
      // text.
      const std::string s = a.render(a.ptr);
      Text(s, verb, a);
      return;
    }
    case Kind::kPointer:
      // A null pointer under %v prints "<nil>". Otherwise %v and %p print hex with the sharp flag
      // forced for that one call.
      if (verb == 'v' && a.u == 0) {
        const std::size_t start = out_.size();
        out_ += "<nil>";
        Pad(start);
      } else if (verb == 'v' || verb == 'p') {
        const Directive saved = d_;
        d_.sharp = true;
        Integer(a.u, false, 16, 'x');
        d_ = saved;
      } else if (verb == 'x' || verb == 'X' || verb == 'd') {
        Integer(a.u, false, verb == 'd' ? 10 : 16, verb);
      } else {
        BadVerb(a, verb);
      }
      return;
  }
}

void Printer::Text(std::string_view s, char32_t verb, const Arg& a) {
  if (d_.prec >= 0 && (verb == 'v' || verb == 's' || verb == 'q')) {
    // Precision cuts the text to that many characters.
    std::size_t bytes = 0;
    // Counts characters by decoding runes, so a cut never splits a multi-byte character: "%.2s" of
    // "héllo" keeps "hé" (3 bytes).
    for (int k = 0; k < d_.prec && bytes < s.size(); ++k) {
      char32_t r;
      bytes += DecodeRune(s.substr(bytes), &r);
    }
    s = s.substr(0, bytes);
  }
  const std::size_t start = out_.size();
  switch (verb) {
    case 'v':
    case 's':
      out_.append(s);
      break;
    case 'q':
      AppendQuote(out_, s);
      break;
    case 'x':
    case 'X':
      // For hex, precision counts input bytes instead, since x and X skip the character cut above:
      // "%.2x" of "abc" gives "6162".
      if (d_.prec >= 0 && static_cast<std::size_t>(d_.prec) < s.size()) {
        s = s.substr(0, static_cast<std::size_t>(d_.prec));
      }
      AppendHexBytes(out_, s, verb == 'X');
      break;
    default:
      BadVerb(a, verb);
      return;
  }
  Pad(start);
}

void Printer::Bytes(std::string_view s, char32_t verb, const Arg& a) {
  // %v and %d show bytes as decimal numbers in brackets, so bytes 1, 2 and 255 give "[1 2 255]".
  // Other verbs treat the bytes as text.
  if (verb == 'v' || verb == 'd') {
    const std::size_t start = out_.size();
    out_ += '[';
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (k > 0) out_ += ' ';
      char buf[4];
      auto res = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned char>(s[k]));
      out_.append(buf, res.ptr);
    }
    out_ += ']';
    Pad(start);
    return;
  }
  Text(s, verb, a);
}

// Each call builds a fresh Printer, so no state carries over between calls.
std::string Format(std::string_view format, std::span<const Arg> args, bool grouping) {
  return Printer(format, args, grouping).Run();
}

}  // namespace platform::format_internal
