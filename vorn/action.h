#ifndef VORN_ACTION_H_
#define VORN_ACTION_H_

// One step of a handler's action chain and what it hands back.

#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "platform/format.h"
#include "platform/http/http.h"
#include "trisk/trisk.h"
#include "vorn/arg/args.h"
#include "vorn/internal/reply.h"

namespace vorn {

// What an action gives back:
//   none            the action answered by itself; nothing more is sent
//   an argument set the next action runs with it
//   a reply         it is sent
//   an error        a code 500 reply with the error's text is sent (a none error is none)
//   anything else   a failure of the chain, named by its type
// A plain value; not thread-safe.
class ActionResult {
 public:
  // The kind of value an action handed back.
  enum class Kind { kNone, kArgs, kReply, kError, kOther };

  ActionResult() = default;
  ActionResult(std::nullptr_t) {}
  ActionResult(arg::Args& args) : value_(&args) {}
  ActionResult(arg::Args* args) {
    if (args != nullptr) value_ = args;
  }
  ActionResult(internal::Reply reply) : value_(std::move(reply)) {}
  ActionResult(trisk::Error error) {
    if (error) value_ = std::move(error);
  }
  // Any other value is kept only by its type name, for the failure it causes.
  template <class T>
  ActionResult(const T&) : value_(Other{platform::TypeName<T>()}) {}

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  arg::Args* args() const { return std::get<arg::Args*>(value_); }
  internal::Reply& reply() { return std::get<internal::Reply>(value_); }
  const trisk::Error& error() const { return std::get<trisk::Error>(value_); }
  // The type name of a kOther value.
  const std::string& other_type() const { return std::get<Other>(value_).type; }

 private:
  struct Other {
    std::string type;
  };
  std::variant<std::monostate, arg::Args*, internal::Reply, trisk::Error, Other> value_;
};

using Action = std::function<ActionResult(arg::Args&, platform::http::ResponseWriter&,
                                          platform::http::Request&)>;

}  // namespace vorn

#endif  // VORN_ACTION_H_
