#ifndef VORN_PARAM_PARAM_H_
#define VORN_PARAM_PARAM_H_

// Declared parameters of a handler. A parameter is made once at start-up (New) and then only
// read, by any number of requests at once: param<T> is immutable after set-up and thread-safe
// to use.

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/format.h"
#include "platform/strconv.h"
#include "trisk/trisk.h"
#include "vorn/internal/any.h"
#include "vorn/internal/key.h"
#include "vorn/internal/printer.h"

namespace vorn::param {

using internal::ParametricMessage;

// The interface the framework sees of a declared parameter.
class Param {
 public:
  virtual ~Param() = default;
  virtual std::optional<std::string> Default() const = 0;
  virtual std::vector<std::string> Help(const internal::Printer* printer) const = 0;
  // The normalised name (internal::Key of the declared name).
  virtual const std::string& Name() const = 0;
  // Converts the collected texts of Name(). A non-empty message list means the parameter
  // failed and the values are not to be used. Never raises.
  virtual std::pair<std::vector<internal::Any>, std::vector<ParametricMessage>> Parse(
      const internal::Values& values) const = 0;
  virtual bool Required() const = 0;
  virtual std::vector<std::vector<std::string>> Rules(const internal::Printer* printer) const = 0;
  virtual std::string Type() const = 0;
};

// One check: gives a replacement value (or none) and a message format (empty: passes) with
// its arguments.
template <class T>
struct CheckResult {
  std::optional<T> replacement;
  std::string format;
  std::vector<internal::Any> args;
};
template <class T>
using CheckerFunc = std::function<CheckResult<T>(const T&)>;

template <class T>
struct checker {
  CheckerFunc<T> chkf;
  std::string rule;  // message format describing the rule; may be empty
  std::vector<internal::Any> rarg;

  // Runs the check over `values` in order; a replacement takes the value's place, so later
  // checkers and the action see the normalised value. The first refusal ends the run with its
  // format and arguments; an empty format means every value passed (or there was nothing to
  // check).
  std::pair<std::string, std::vector<internal::Any>> Validate(std::vector<T>& values) const {
    if (values.empty() || !chkf) return {};
    for (std::size_t i = 0; i < values.size(); ++i) {
      CheckResult<T> r = chkf(values[i]);
      if (r.replacement) values[i] = std::move(*r.replacement);
      if (!r.format.empty()) return {std::move(r.format), std::move(r.args)};
    }
    return {};
  }
};

namespace internal_convert {

template <class T>
inline constexpr bool kSignedInt = std::is_integral_v<T>&& std::is_signed_v<T>;
template <class T>
inline constexpr bool kUnsignedInt =
    std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>;

template <class T>
const char* OutOfRangeText() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "int8 out of range";
  if constexpr (std::is_same_v<T, std::int16_t>) return "int16 out of range";
  if constexpr (std::is_same_v<T, std::int32_t>) return "int32 out of range";
  if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8 out of range";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16 out of range";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32 out of range";
  return "value out of range";
}

}  // namespace internal_convert

// Converts one collected text to T, raising the conversion failure. nullopt means the text
// gives no value (an empty text for a text parameter). Integers take Go's literal forms with
// the base read from the prefix; the narrower types are parsed at 64 bits and then checked.
template <class T>
std::optional<T> ConvertText(std::string_view text, const std::optional<T>& def) {
  using namespace internal_convert;
  if constexpr (std::is_same_v<T, std::string>) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (text.empty()) return true;  // a flag given without a value is set
    return trisk::Check(platform::ParseBool(text));
  } else if constexpr (kSignedInt<T>) {
    if (text.empty()) return def.value_or(0);
    const std::int64_t v = trisk::Check(platform::ParseInt(text, 0, 64));
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
      trisk::Raise(trisk::Error::New(OutOfRangeText<T>()));
    }
    return static_cast<T>(v);
  } else if constexpr (kUnsignedInt<T>) {
    if (text.empty()) return def.value_or(0);
    const std::uint64_t v = trisk::Check(platform::ParseUint(text, 0, 64));
    if (v > std::numeric_limits<T>::max()) trisk::Raise(trisk::Error::New(OutOfRangeText<T>()));
    return static_cast<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (text.empty()) return def.value_or(0);
    const double v = trisk::Check(platform::ParseFloat(text, 64));
    if constexpr (std::is_same_v<T, float>) {
      constexpr double kMax = 3.4028234663852886e+38;
      if (v < -kMax || v > kMax) trisk::Raise(trisk::Error::New("float32 out of range"));
    }
    return static_cast<T>(v);
  } else {
    static_assert(sizeof(T) == 0, "no conversion from a request text to this type");
  }
}

template <class T>
class param final : public Param {
 public:
  explicit param(std::string_view name) : key_(internal::Key(name)) {}

  // Set-up, before the parameter is shared: a default for absent and empty values, the
  // required flag (its missing-value message takes the name as its one argument), and
  // checkers, run in the order added.
  param& WithDefault(T def) {
    def_ = std::move(def);
    return *this;
  }
  param& Require() {
    req_ = true;
    return *this;
  }
  param& WithChecker(checker<T> c) {
    chk_.push_back(std::move(c));
    return *this;
  }

  std::optional<std::string> Default() const override {
    if (!def_) return std::nullopt;
    return platform::Sprintf("%v", *def_);
  }
  std::vector<std::string> Help(const internal::Printer* printer) const override {
    if (doc_.empty()) return {};
    return {printer ? printer->Sprintf(doc_, std::span<const internal::Any>(dag_))
                    : internal::Sprint(doc_, dag_, false)};
  }
  const std::string& Name() const override { return key_; }
  bool Required() const override { return req_; }
  std::vector<std::vector<std::string>> Rules(const internal::Printer* printer) const override {
    std::vector<std::string> rules;
    for (const checker<T>& c : chk_) {
      if (c.rule.empty()) continue;
      rules.push_back(printer ? printer->Sprintf(c.rule, std::span<const internal::Any>(c.rarg))
                              : internal::Sprint(c.rule, c.rarg, false));
    }
    if (rules.empty()) return {};
    return {rules};
  }
  std::string Type() const override { return platform::TypeName<T>(); }

  std::pair<std::vector<internal::Any>, std::vector<ParametricMessage>> Parse(
      const internal::Values& values) const override {
    std::vector<T> converted;
    std::vector<ParametricMessage> messages;
    // A client's bad value is an answer, not a fault of ours: the handler takes the raised
    // value and returns none, so the trap reports nothing.
    trisk::Error failure;
    trisk::Catch(
        [&](trisk::Error raised) {
          failure = std::move(raised);
          return trisk::Error();
        },
        [&] { messages = ParseInto(values, converted); });
    if (failure) {
      return {{}, {{"argument '%[1]s' is not valid (%[2]v)", {key_, failure}}}};
    }
    return {ToAny(converted), std::move(messages)};
  }

 private:
  // Steps that may raise; the caller traps them.
  std::vector<ParametricMessage> ParseInto(const internal::Values& values,
                                           std::vector<T>& converted) const {
    if (auto it = values.find(key_); it != values.end()) {
      for (const std::string& text : it->second) {
        if (std::optional<T> v = ConvertText<T>(text, def_)) converted.push_back(std::move(*v));
      }
    }
    if (converted.empty()) {
      if (req_) return {{omm_, {key_}}};
      if (def_) converted.push_back(*def_);
      return {};
    }
    for (const checker<T>& c : chk_) {
      auto [format, args] = c.Validate(converted);
      if (format.empty()) continue;
      ParametricMessage own{format + " (arg: %[1]s)", {key_}};
      own.Args.insert(own.Args.end(), args.begin(), args.end());
      if (c.rule.empty()) return {std::move(own)};
      return {{c.rule, c.rarg}, std::move(own)};
    }
    return {};
  }

  static std::vector<internal::Any> ToAny(const std::vector<T>& values) {
    return std::vector<internal::Any>(values.begin(), values.end());
  }

  std::optional<T> def_;
  const std::string key_;
  std::string doc_;
  std::string omm_ = "missing required argument '%s'";
  std::vector<internal::Any> dag_;
  std::vector<checker<T>> chk_;
  bool req_ = false;
};

// An optional parameter named internal::Key(name): no default, no checkers.
template <class T>
std::shared_ptr<param<T>> New(std::string_view name) {
  return std::make_shared<param<T>>(name);
}

}  // namespace vorn::param

#endif  // VORN_PARAM_PARAM_H_
