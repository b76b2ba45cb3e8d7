#ifndef VORN_PARAM_PARAM_H_
#define VORN_PARAM_PARAM_H_

// Declared parameters of a handler. A parameter is made once at start-up (New) and then only
// read, by any number of requests at once: param<T> is immutable after set-up and thread-safe
// to use.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
};

// Converts one collected text to T; raises the conversion failure.
template <class T>
T ConvertText(std::string_view text, const std::optional<T>& def);

template <>
inline std::int64_t ConvertText<std::int64_t>(std::string_view text,
                                              const std::optional<std::int64_t>& def) {
  if (text.empty()) return def.value_or(0);
  platform::NumResult<std::int64_t> r = platform::ParseInt(text, 0, 64);
  if (!r.ok()) trisk::Raise(trisk::Error::New(r.error));
  return r.value;
}

template <class T>
class param final : public Param {
 public:
  explicit param(std::string_view name) : key_(internal::Key(name)) {}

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
    trisk::Error failure;
    trisk::Catch(failure, [&] {
      auto it = values.find(key_);
      if (it == values.end()) return;
      for (const std::string& text : it->second) converted.push_back(ConvertText<T>(text, def_));
    });
    if (failure) {
      return {{}, {{"argument '%[1]s' is not valid (%[2]v)", {key_, failure}}}};
    }
    if (converted.empty()) {
      if (req_) return {{}, {{omm_, {key_}}}};
      if (def_) converted.push_back(*def_);
    } else {
      for (const checker<T>& c : chk_) {
        if (!c.chkf) continue;
        for (T& v : converted) {
          CheckResult<T> r = c.chkf(v);
          if (r.replacement) v = *r.replacement;
          if (r.format.empty()) continue;
          ParametricMessage own{r.format + " (arg: %[1]s)", {key_}};
          own.Args.insert(own.Args.end(), r.args.begin(), r.args.end());
          if (!c.rule.empty()) messages.push_back({c.rule, c.rarg});
          messages.push_back(std::move(own));
          return {ToAny(converted), std::move(messages)};
        }
      }
    }
    return {ToAny(converted), {}};
  }

 private:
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
