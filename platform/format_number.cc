// Rendering of integers and floating-point numbers for the formatter: digits in any base with
// sign, padding and grouping; floats in the shortest round-trip form or with a precision.

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "platform/format_printer.h"
#include "platform/strconv.h"
#include "platform/type_name.h"

namespace platform::format_internal {
namespace {

// Shortest round-trip digits of v (> 0, finite) and the decimal exponent of the first digit.
template <class F>
void ShortestDigits(F v, std::string& digits, int& exp10) {
  // With no precision, to_chars writes the shortest round-trip form in scientific notation, e.g.
  // "1.234567e+06".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = s.find('e');
  digits.clear();
  // Keeps the mantissa digits without the point: "1.234567e+06" gives "1234567".
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  exp10 = 0;
  // from_chars does not accept a leading '+', so 'e' and '+' are skipped together, while a '-'
  // stays and is parsed.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp10);
}

// Writes at least two exponent digits: 6 gives "e+06", -5 gives "e-05", 21 gives "e+21".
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
  // Exponent form: digits "1234567" with exp10 6 give "1.234567e+06".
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
  // A value below 1 gets leading zeros: 0.0001 has digits "1" and exp10 -4, so dp is -3 and the
  // result is "0." + "000" + "1".
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dp), '0');
    out += digits;
    return;
  }
  // Digits run out before the point when the value is a whole number: 100 has digits "1" and dp 3,
  // which gives "100"; 3.14159 has dp 1, which gives "3" and then ".14159".
  for (int k = 0; k < dp; ++k) {
    out += k < static_cast<int>(digits.size()) ? digits[static_cast<std::size_t>(k)] : '0';
  }
  if (static_cast<int>(digits.size()) > dp) {
    out += '.';
    out.append(digits, static_cast<std::size_t>(dp));
  }
}

}  // namespace

// Builds the text right to left in buf: digits, zero fill, then prefix and sign, and appends it in
// one piece.
void Printer::Integer(std::uint64_t mag, bool negative, int base, char32_t verb) {
  const char* digits_set = verb == 'X' ? kUpperHex : kLowerHex;
  char buf[96];
  char* end = buf + sizeof buf;
  char* p = end;
  const bool group = grouping_ && base == 10 && (verb == 'd' || verb == 'v');
  int count = 0;
  // With precision 0 a zero value prints no digits at all.
  if (!(d_.prec == 0 && mag == 0)) {
    do {
      // Puts a comma before every fourth digit from the right: 1234567 gives "1,234,567".
      if (group && count > 0 && count % 3 == 0) *--p = ',';
      *--p = digits_set[mag % static_cast<unsigned>(base)];
      mag /= static_cast<unsigned>(base);
      ++count;
    } while (mag != 0);
  }
  int min_digits = d_.prec;
  // With the zero flag, a width, no "-" flag and no precision, the width becomes the minimum
  // count, minus one place for a sign: %05d of -42 needs 4 digits.
  if (min_digits < 0 && d_.zero && d_.width > 0 && !d_.minus) {
    min_digits = d_.width;
    if (negative || d_.plus || d_.space) --min_digits;
  }
  // The cap leaves room in the 96-byte buf for the "0x" prefix and the sign.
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
  // Zeros are already in place, so Pad runs with the flag cleared; the flag is restored afterwards
  // so the directive is left as it was.
  const bool zero = d_.zero;
  d_.zero = false;  // zeros were placed after the sign already
  Pad(start);
  d_.zero = zero;
}

void Printer::Float(double v, bool is32, char32_t verb) {
  // Any other verb is reported through BadVerb with an Arg rebuilt from the value, e.g. %t of 1.5
  // gives "%!t(double=1.5)".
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
  // NaN never gets a sign and is padded with spaces even under the zero flag.
  if (std::isnan(v)) {
    out_ += "NaN";
    const bool zero = d_.zero;
    d_.zero = false;
    Pad(start);
    d_.zero = zero;
    return;
  }
  // signbit gives -0.0 a '-', and infinity always gets a sign: "+Inf" or "-Inf".
  const bool negative = std::signbit(v);
  if (negative) {
    out_ += '-';
  } else if (d_.plus || std::isinf(v)) {
    out_ += '+';
  } else if (d_.space) {
    out_ += ' ';
  }
  // The point just after the sign; grouping and zero padding insert there, so zeros come between
  // the sign and the digits.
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
    // Without a precision, 6 is used, capped at 300. When the text does not fit in buf, to_chars
    // reports an error and the shortest form is written instead.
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
  // Zero padding is inserted after the sign: %08.2f of -3.14159 gives "-0003.14".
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
  // Exponent forms are left ungrouped. Commas go in from the decimal point leftwards, so each
  // insertion leaves the positions to its left valid: "1234.5" gets a comma at 1, giving
  // "1,234.5".
  if (digits.find_first_of("eE") != std::string_view::npos) return;
  std::size_t end = digits.find('.');
  if (end == std::string_view::npos) end = digits.size();
  for (std::size_t at = end; at > 3; at -= 3) out_.insert(digits_start + at - 3, 1, ',');
}

}  // namespace platform::format_internal
