// ParseFloat: Go's literal syntax is checked here; the correctly rounded conversion itself is
// left to std::from_chars on a canonical copy of the digits.

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/strconv.h"
#include "platform/strconv_internal.h"

namespace platform {
namespace {

using strconv_internal::NumErrorKind;
using strconv_internal::NumResult;
using strconv_internal::UnderscoreOK;

char Lower(char c) { return static_cast<char>(c | 0x20); }

std::size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  std::size_t n = 0;
  while (n < s.size() && n < prefix.size() && Lower(s[n]) == prefix[n]) ++n;
  return n;
}

NumResult<double> Fail(std::string_view s, NumErrorKind kind, double value = 0) {
  NumResult<double> r;
  r.kind = kind;
  r.value = value;
  r.error = "strconv.ParseFloat: parsing " + Quote(s) + ": " +
            (kind == NumErrorKind::kRange ? "value out of range" : "invalid syntax");
  return r;
}

// "inf", "infinity" (optionally signed) and "nan", any case. Returns false when `s` is not
// exactly one of them.
bool Special(std::string_view s, double* out) {
  if (s.empty()) return false;
  double sign = 1;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
    const std::size_t n = CommonPrefixLenIgnoreCase(rest, "infinity");
    if ((n == 3 || n == 8) && n == rest.size()) {
      *out = sign * std::numeric_limits<double>::infinity();
      return true;
    }
    return false;
  }
  if (Lower(s[0]) == 'i') {
    const std::size_t n = CommonPrefixLenIgnoreCase(rest, "infinity");
    if ((n == 3 || n == 8) && n == rest.size()) {
      *out = std::numeric_limits<double>::infinity();
      return true;
    }
  } else if (Lower(s[0]) == 'n') {
    if (s.size() == 3 && CommonPrefixLenIgnoreCase(s, "nan") == 3) {
      *out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
  }
  return false;
}

// The checked literal, ready for from_chars: digits with at most one ".", no underscores,
// and the exponent. `order` estimates the magnitude (digit position of the first non-zero
// digit relative to the point, in units of the base's digits) so that a range failure can
// be told apart as overflow or underflow.
struct Literal {
  bool neg = false;
  bool hex = false;
  std::string canon;
  long long exp = 0;
  long long order = 0;
  bool all_zero = true;
};

bool ReadFloat(std::string_view s, Literal* lit) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    lit->neg = s[i] == '-';
    ++i;
  }
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    lit->hex = true;
    exp_char = 'p';
    i += 2;
  }
  lit->canon.reserve(s.size() + 24);
  bool underscores = false, saw_dot = false, saw_digits = false;
  long long nd = 0;  // digits seen, for the position of the point
  long long first_nonzero = -1;
  long long dp = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      dp = nd;
      lit->canon += '.';
      continue;
    }
    const bool digit = (c >= '0' && c <= '9') || (lit->hex && Lower(c) >= 'a' && Lower(c) <= 'f');
    if (!digit) break;
    saw_digits = true;
    if (c != '0' && first_nonzero < 0) first_nonzero = nd;
    ++nd;
    lit->canon += c;
  }
  if (!saw_digits) return false;
  if (!saw_dot) dp = nd;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return false;
    int esign = 1;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      esign = -1;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    long long e = 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      // Saturate: anything this far out is Inf or 0 whatever the digits say.
      if (e < 100000) e = e * 10 + (s[i] - '0');
    }
    lit->exp = e * esign;
  } else if (lit->hex) {
    return false;  // a hexadecimal mantissa needs its p exponent
  }
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  lit->all_zero = first_nonzero < 0;
  if (!lit->all_zero) {
    const long long order_digits = dp - first_nonzero;
    lit->order = lit->hex ? order_digits * 4 + lit->exp : order_digits + lit->exp;
  }
  lit->canon += exp_char;
  lit->canon += std::to_string(lit->exp);
  return true;
}

template <class F>
NumResult<double> Convert(std::string_view s, const Literal& lit) {
  F v{};
  const char* first = lit.canon.data();
  const char* last = first + lit.canon.size();
  const auto fmt = lit.hex ? std::chars_format::hex : std::chars_format::general;
  const auto [ptr, ec] = std::from_chars(first, last, v, fmt);
  if (ec == std::errc::result_out_of_range) {
    if (lit.order > 0) {
      const double inf = std::numeric_limits<double>::infinity();
      return Fail(s, NumErrorKind::kRange, lit.neg ? -inf : inf);
    }
    v = 0;  // underflow rounds to zero, which Go does not report
  } else if (ec != std::errc() || ptr != last) {
    return Fail(s, NumErrorKind::kSyntax);
  }
  NumResult<double> r;
  r.value = lit.neg ? -static_cast<double>(v) : static_cast<double>(v);
  return r;
}

}  // namespace

namespace {

NumResult<double> ParseFloatAs(std::string_view s, int bit_size) {
  double special = 0;
  if (Special(s, &special)) {
    NumResult<double> r;
    r.value = special;
    return r;
  }
  Literal lit;
  if (!ReadFloat(s, &lit)) return Fail(s, NumErrorKind::kSyntax);
  if (lit.all_zero) {
    NumResult<double> r;
    r.value = lit.neg ? -0.0 : 0.0;
    return r;
  }
  return bit_size == 32 ? Convert<float>(s, lit) : Convert<double>(s, lit);
}

}  // namespace

Result<double> ParseFloat(std::string_view s, int bit_size) {
  return strconv_internal::ToResult(ParseFloatAs(s, bit_size));
}

}  // namespace platform
