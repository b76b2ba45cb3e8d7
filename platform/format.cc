// printf-style rendering. The directive grammar and the fault texts follow the classic
// "%!verb(type=value)" conventions, so that messages built by different parts of the service
// read alike. Everything is appended to one reserved string; no streams.

#include "platform/format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "platform/strconv.h"
#include "platform/unicode.h"

namespace platform::format_internal {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

struct Directive {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;  // -1: none
  int prec = -1;   // -1: none
};

// The UTF-8 length of the first character of s (1 for an invalid byte) and the character.
std::size_t DecodeRune(std::string_view s, char32_t* r) {
  const platform::DecodedRune d = platform::DecodeRune(s);
  *r = d.rune;
  return static_cast<std::size_t>(d.size);
}

void AppendRune(std::string& out, char32_t r) { platform::AppendRune(&out, r); }

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

void AppendHexBytes(std::string& out, std::string_view s, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
}

// Shortest round-trip digits of v (> 0, finite) and the decimal exponent of the first digit.
template <class F>
void ShortestDigits(F v, std::string& digits, int& exp10) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = s.find('e');
  digits.clear();
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  exp10 = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp10);
}

void AppendExponent(std::string& out, int exp10, char e) {
  out += e;
  out += exp10 < 0 ? '-' : '+';
  const int a = exp10 < 0 ? -exp10 : exp10;
  if (a < 10) out += '0';
  out += std::to_string(a);
}

// The shortest rendering: exponent form when the exponent is below -4 or at least 6,
// otherwise plain decimals ("1e+06", "123456", "0.0001", "1e-05").
template <class F>
void AppendShortest(std::string& out, F v, char e) {
  if (v == 0) {
    out += '0';
    return;
  }
  std::string digits;
  int exp10;
  ShortestDigits(v, digits, exp10);
  if (exp10 < -4 || exp10 >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    AppendExponent(out, exp10, e);
    return;
  }
  const int dp = exp10 + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
    return;
  }
  for (int k = 0; k < dp; ++k) {
    out += k < static_cast<int>(digits.size()) ? digits[static_cast<std::size_t>(k)] : '0';
  }
  if (static_cast<int>(digits.size()) > dp) {
    out += '.';
    out.append(digits, static_cast<std::size_t>(dp));
  }
}

class Printer {
 public:
  Printer(std::string_view format, std::span<const Arg> args, bool grouping)
      : format_(format), args_(args), grouping_(grouping) {
    out_.reserve(format.size() + 16 * args.size());
  }

  std::string Run();

 private:
  // Reads "[n]" at pos_, if present.
  void ArgIndex();
  bool ReadNumber(int* n);
  void PrintArg(const Arg& a, char32_t verb);
  void BadVerb(const Arg& a, char32_t verb);
  void AppendVerb(char32_t verb) { AppendRune(out_, verb); }
  void PrintValue(const Arg& a);  // %v with no flags, for EXTRA and bad-verb texts
  void Integer(std::uint64_t magnitude, bool negative, int base, char32_t verb);
  void Float(double v, bool is32, char32_t verb);
  void GroupIntegerDigits(std::size_t digits_start);
  void Text(std::string_view s, char32_t verb, const Arg& a);
  void Bytes(std::string_view s, char32_t verb, const Arg& a);
  // Pads what was appended since start to the width with spaces.
  void Pad(std::size_t start);

  std::string_view format_;
  std::span<const Arg> args_;
  bool grouping_;
  std::string out_;
  std::size_t pos_ = 0;
  std::size_t arg_num_ = 0;
  bool reordered_ = false;
  bool good_arg_num_ = true;
  bool after_index_ = false;
  Directive d_;
};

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

void Printer::ArgIndex() {
  after_index_ = false;
  if (pos_ >= format_.size() || format_[pos_] != '[') return;
  reordered_ = true;
  const std::size_t close = format_.find(']', pos_);
  if (close == std::string_view::npos) {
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
  while (pos_ < n) {
    const std::size_t pct = format_.find('%', pos_);
    if (pct == std::string_view::npos) {
      out_.append(format_.substr(pos_));
      break;
    }
    out_.append(format_.substr(pos_, pct - pos_));
    pos_ = pct + 1;
    d_ = Directive{};
    good_arg_num_ = true;
    for (; pos_ < n; ++pos_) {
      const char c = format_[pos_];
      if (c == '#') {
        d_.sharp = true;
      } else if (c == '0') {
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
        if (arg_num_ < args_.size()) ++arg_num_;
      }
      after_index_ = false;
    } else {
      int w;
      if (ReadNumber(&w)) {
        d_.width = w;
        if (after_index_) good_arg_num_ = false;  // an index belongs after the width
      }
    }
    if (pos_ < n && format_[pos_] == '.') {
      ++pos_;
      if (after_index_) good_arg_num_ = false;
      ArgIndex();
      int p = 0;
      ReadNumber(&p);
      d_.prec = p;
    }
    if (!after_index_) ArgIndex();
    if (pos_ >= n) {
      out_ += "%!(NOVERB)";
      break;
    }
    char32_t verb;
    pos_ += DecodeRune(format_.substr(pos_), &verb);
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

void Printer::PrintValue(const Arg& a) {
  const Directive saved = d_;
  d_ = Directive{};
  PrintArg(a, 'v');
  d_ = saved;
}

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
      const std::string s = a.render(a.ptr);
      Text(s, verb, a);
      return;
    }
    case Kind::kPointer:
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

void Printer::Integer(std::uint64_t mag, bool negative, int base, char32_t verb) {
  const char* digits_set = verb == 'X' ? kUpperHex : kLowerHex;
  char buf[96];
  char* end = buf + sizeof buf;
  char* p = end;
  const bool group = grouping_ && base == 10 && (verb == 'd' || verb == 'v');
  int count = 0;
  if (!(d_.prec == 0 && mag == 0)) {
    do {
      if (group && count > 0 && count % 3 == 0) *--p = ',';
      *--p = digits_set[mag % static_cast<unsigned>(base)];
      mag /= static_cast<unsigned>(base);
      ++count;
    } while (mag != 0);
  }
  int min_digits = d_.prec;
  if (min_digits < 0 && d_.zero && d_.width > 0 && !d_.minus) {
    min_digits = d_.width;
    if (negative || d_.plus || d_.space) --min_digits;
  }
  if (min_digits > 90) min_digits = 90;
  while (end - p < min_digits) *--p = '0';
  if (d_.sharp) {
    if (base == 16) {
      *--p = verb == 'X' ? 'X' : 'x';
      *--p = '0';
    } else if (base == 8 && *p != '0') {
      *--p = '0';
    } else if (base == 2) {
      *--p = 'b';
      *--p = '0';
    }
  }
  if (negative) {
    *--p = '-';
  } else if (d_.plus) {
    *--p = '+';
  } else if (d_.space) {
    *--p = ' ';
  }
  const std::size_t start = out_.size();
  out_.append(p, static_cast<std::size_t>(end - p));
  const bool zero = d_.zero;
  d_.zero = false;  // zeros were placed after the sign already
  Pad(start);
  d_.zero = zero;
}

void Printer::Float(double v, bool is32, char32_t verb) {
  if (verb != 'v' && verb != 'g' && verb != 'G' && verb != 'e' && verb != 'E' && verb != 'f' &&
      verb != 'F') {
    Arg a{};
    a.kind = is32 ? Kind::kFloat32 : Kind::kFloat64;
    a.f = v;
    a.type_name = is32 ? &TypeName<float> : &TypeName<double>;
    BadVerb(a, verb);
    return;
  }
  const std::size_t start = out_.size();
  if (std::isnan(v)) {
    out_ += "NaN";
    const bool zero = d_.zero;
    d_.zero = false;
    Pad(start);
    d_.zero = zero;
    return;
  }
  const bool negative = std::signbit(v);
  if (negative) {
    out_ += '-';
  } else if (d_.plus || std::isinf(v)) {
    out_ += '+';
  } else if (d_.space) {
    out_ += ' ';
  }
  const std::size_t digits_start = out_.size();
  const double a = std::fabs(v);
  if (std::isinf(a)) {
    out_ += "Inf";
    const bool zero = d_.zero;
    d_.zero = false;
    Pad(start);
    d_.zero = zero;
    return;
  }
  const char e = (verb == 'E' || verb == 'G') ? 'E' : 'e';
  if ((verb == 'v' || verb == 'g' || verb == 'G') && d_.prec < 0) {
    if (is32) {
      AppendShortest(out_, static_cast<float>(a), e);
    } else {
      AppendShortest(out_, a, e);
    }
  } else {
    char buf[400];
    std::chars_format fmt = std::chars_format::general;
    int prec = d_.prec < 0 ? 6 : d_.prec;
    if (verb == 'e' || verb == 'E') fmt = std::chars_format::scientific;
    if (verb == 'f' || verb == 'F') fmt = std::chars_format::fixed;
    if (prec > 300) prec = 300;
    auto res = std::to_chars(buf, buf + sizeof buf, a, fmt, prec);
    if (res.ec != std::errc()) {
      res = std::to_chars(buf, buf + sizeof buf, a);
    }
    std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
    if (e == 'E') {
      for (char c : s) out_ += c == 'e' ? 'E' : c;
    } else {
      out_.append(s);
    }
  }
  if (grouping_ && verb == 'v') GroupIntegerDigits(digits_start);
  if (d_.width >= 0 && d_.zero && !d_.minus) {
    const std::size_t have = out_.size() - start;
    if (have < static_cast<std::size_t>(d_.width)) {
      out_.insert(digits_start, static_cast<std::size_t>(d_.width) - have, '0');
    }
    return;
  }
  Pad(start);
}

// The printer writes numbers given to %v in the decimal format of its language: the integer
// part of a plain decimal rendering grouped by three. Exponent forms stay as they are.
void Printer::GroupIntegerDigits(std::size_t digits_start) {
  const std::string_view digits = std::string_view(out_).substr(digits_start);
  if (digits.find_first_of("eE") != std::string_view::npos) return;
  std::size_t end = digits.find('.');
  if (end == std::string_view::npos) end = digits.size();
  for (std::size_t at = end; at > 3; at -= 3) out_.insert(digits_start + at - 3, 1, ',');
}

void Printer::Text(std::string_view s, char32_t verb, const Arg& a) {
  if (d_.prec >= 0 && (verb == 'v' || verb == 's' || verb == 'q')) {
    // Precision cuts the text to that many characters.
    std::size_t bytes = 0;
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

}  // namespace

std::string Format(std::string_view format, std::span<const Arg> args, bool grouping) {
  return Printer(format, args, grouping).Run();
}

}  // namespace platform::format_internal
