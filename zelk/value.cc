/*
 * Renders each Value kind into the AttrValue an entry keeps. Text goes through Cleaned and may
 * become several lines; numbers, hex, floats, times and durations each become one text; byte lists
 * and references are kept as they are. The helpers build digits by hand into a string rather than
 * using printf formats. A reference is rendered later through ptrToString, which calls the render
 * function stored with it.
 */
#include "zelk/value.h"

#include <time.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "zelk/internal.h"

namespace zelk {
namespace {

// Every Hex value of a log call goes through here; printf's machinery would cost more than the
// rest of rendering the value.
std::string HexText(uint64_t v, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(digits), '0');
  // Fills digits from the right and stops once v runs out, so Hex16{0xab} gives "00ab"; bits
  // beyond the digit count are dropped.
  for (int i = digits - 1; i >= 0 && v != 0; --i, v >>= 4) {
    out[static_cast<std::size_t>(i)] = kDigits[v & 15];
  }
  return out;
}

// The digits of v / 10^prec with the fraction's trailing zeros (and a bare point) removed.
std::string FixedPoint(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return out;
  std::string digits = std::to_string(frac);
  // The fraction is left-padded to prec digits before trimming: 1005000 with prec 6 gives frac
  // 5000, then "005000", then "005", so the result is "1.005".
  digits.insert(0, static_cast<std::size_t>(prec) - digits.size(), '0');
  while (digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string Hex8::String() const { return HexText(v, 2); }
std::string Hex16::String() const { return HexText(v, 4); }
std::string Hex32::String() const { return HexText(v, 8); }
std::string Hex64::String() const { return HexText(v, 16); }

namespace internal {

void AppendZeroPadded(std::string* out, long v, int width) {
  char buf[24];
  char* const end = buf + sizeof buf;
  char* p = end;
  const bool negative = v < 0;
  // Negating in unsigned arithmetic keeps the most negative long representable.
  unsigned long u = negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  // As "%0*ld": the sign counts towards the width and stands before the zeros.
  const long digits = width - (negative ? 1 : 0);
  if (negative) out->push_back('-');
  // Example: -5 at width 4 gives digits 3, so the output is "-", then two zeros, then "5", making
  // "-005".
  if (end - p < digits) out->append(static_cast<std::size_t>(digits - (end - p)), '0');
  out->append(p, end);
}

void AppendFloat(std::string* out, double d) {
  if (std::isnan(d)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out->append(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  int exp = 0;
  const std::size_t e = sci.find('e');
  // from_chars rejects a leading '+', so that sign is skipped, while a '-' is left for from_chars
  // to read.
  const char* digits = sci.data() + e + (sci[e + 1] == '+' ? 2 : 1);
  std::from_chars(digits, sci.data() + sci.size(), exp);
  // Example: 123456 reads as 1.23456e+05 with exponent 5 and is rewritten as "123456"; 1e6 has
  // exponent 6 and stays "1e+06"; -0.0 gives "-0".
  if (exp >= -4 && exp < 6) {
    // Plain notation keeps the same shortest digits in this exponent range.
    res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  out->append(buf, res.ptr);
}

void AppendRfc3339(std::string* out, int64_t unix_nanos) {
  int64_t secs = unix_nanos / 1000000000;
  int64_t nanos = unix_nanos % 1000000000;
  // Floor division: -1 ns becomes second -1 with 999999999 ns, so the fraction printed is never
  // negative.
  if (nanos < 0) nanos += 1000000000, --secs;
  const time_t t = static_cast<time_t>(secs);
  struct tm tm;
  localtime_r(&t, &tm);
  AppendZeroPadded(out, tm.tm_year + 1900L, 4);
  out->push_back('-');
  AppendZeroPadded(out, tm.tm_mon + 1, 2);
  out->push_back('-');
  AppendZeroPadded(out, tm.tm_mday, 2);
  out->push_back('T');
  AppendZeroPadded(out, tm.tm_hour, 2);
  out->push_back(':');
  AppendZeroPadded(out, tm.tm_min, 2);
  out->push_back(':');
  AppendZeroPadded(out, tm.tm_sec, 2);
  if (nanos != 0) {
    std::string frac = std::to_string(nanos);
    // Pads to nine digits, then trims trailing zeros: 120000000 gives ".12" and 1 gives
    // ".000000001".
    frac.insert(0, 9 - frac.size(), '0');
    while (frac.back() == '0') frac.pop_back();
    out->push_back('.');
    out->append(frac);
  }
  // Seconds of the offset below a whole minute are not shown. An offset of 28800 gives "+08:00",
  // and zero gives "Z".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out->push_back('Z');
    return;
  }
  out->push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  AppendZeroPadded(out, off / 3600, 2);
  out->push_back(':');
  AppendZeroPadded(out, off / 60 % 60, 2);
}

std::string DurationText(int64_t nanos) {
  if (nanos == 0) return "0s";
  const bool neg = nanos < 0;
  // Unsigned negation keeps the minimum int64 representable.
  const uint64_t u = neg ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = FixedPoint(u, 3) + "\xC2\xB5s";  // µs
  } else if (u < 1000000000) {
    out = FixedPoint(u, 6) + "ms";
  } else {
    // Example: 1 h 2 s is 3602e9 ns. The seconds part gives "2s", then 60 minutes add "0m" and
    // "1h", making "1h0m2s".
    const uint64_t mins = u / 60000000000ULL;
    out = FixedPoint(u % 60000000000ULL, 9) + "s";
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins >= 60) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string AddressText(const void* p) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

AttrValue stringify(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::kNone:
      return AttrValue{"<nil>"};
    case K::kError:
      // An error that converts to false renders like a null value.
      if (!v.error()) return AttrValue{"<nil>"};
      return Cleaned(v.error().Text());
    case K::kTime: {
      std::string out;
      AppendRfc3339(&out, v.int_value());
      return AttrValue{std::move(out)};
    }
    // String() runs here, and its text is cleaned like any other.
    case K::kOwnText:
      return Cleaned(v.OwnText());
    case K::kText:
      return Cleaned(v.text());
    case K::kBool:
      return AttrValue{v.int_value() ? "true" : "false"};
    case K::kInt:
      return AttrValue{std::to_string(v.int_value())};
    case K::kUint:
      return AttrValue{std::to_string(v.uint_value())};
    case K::kHex8:
      return AttrValue{HexText(v.uint_value(), 2)};
    case K::kHex16:
      return AttrValue{HexText(v.uint_value(), 4)};
    case K::kHex32:
      return AttrValue{HexText(v.uint_value(), 8)};
    case K::kHex64:
      return AttrValue{HexText(v.uint_value(), 16)};
    case K::kFloat: {
      std::string out;
      AppendFloat(&out, v.real());
      return AttrValue{std::move(out)};
    }
    case K::kComplex: {
      std::string out = "(";
      AppendFloat(&out, v.real());
      const std::size_t imag_at = out.size();
      AppendFloat(&out, v.imag());
      // AppendFloat writes a sign only for negatives and +Inf, so '+' is inserted otherwise. (1,
      // 2) gives "(1+2i)", while (1.5, -0.25) keeps its '-'.
      if (out[imag_at] != '+' && out[imag_at] != '-') out.insert(imag_at, 1, '+');
      out.append("i)");
      return AttrValue{std::move(out)};
    }
    case K::kDuration:
      return AttrValue{DurationText(v.int_value())};
    case K::kBytes:
      // Bytes stay raw, and a reference is rendered by ptrToString only when the entry is written.
      return AttrValue{Bytes{std::string(v.text())}};
    case K::kRef:
      return AttrValue{v.ref()};
  }
  // Reached only for a kind value outside the listed enumerators.
  return AttrValue{Opaque{}};
}

AttrValue ptrToString(const Ref& r) {
  // A null pointer or a null render function gives "<nil>". Otherwise the pointee is rendered now,
  // so its value at write time counts.
  if (r.ptr == nullptr || r.render == nullptr) return AttrValue{"<nil>"};
  return r.render(r.ptr);
}

}  // namespace internal
}  // namespace zelk
