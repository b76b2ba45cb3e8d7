#ifndef VORN_HANDLER_HANDLER_H_
#define VORN_HANDLER_HANDLER_H_

// The handler of one HTTP method of an endpoint: its declared parameters and its chain of
// actions. Built at start-up, then only read by any number of requests at once.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/action.h"
#include "vorn/internal/any.h"
#include "vorn/internal/key.h"
#include "vorn/internal/panic.h"
#include "vorn/param/param.h"

namespace vorn::handler {

class Handler {
 public:
  // A handler for `method` (matched case-sensitively) with the default trap reply.
  explicit Handler(std::string method)
      : errh_(&internal::ApiPanicHandler), verb_(std::move(method)) {}

  template <class... A>
  Handler& WithHelp(std::string text, const A&... args) {
    help_ = std::move(text);
    harg_ = {internal::Any(args)...};
    return *this;
  }

  // Replaces the action chain.
  template <class... F>
  Handler& WithActions(F&&... actions) {
    exec_ = {Action(std::forward<F>(actions))...};
    return *this;
  }

  // Adds declared parameters in order; a name already declared raises the text
  // "duplicated param: <name>" (the parameters before it stay declared).
  template <class... P>
  Handler& WithParams(const P&... params) {
    (AddParam(params), ...);
    return *this;
  }

  // Runs the action chain on `args`, `w` and `r` and gives back the reply the request ended
  // with: nullopt when an action answered by itself. A handler without actions answers 501
  // "Not Implemented"; an action's error becomes a code 500 reply with the error's text as it
  // stands; a chain that only hands the request on answers 500 "action chain broken". An
  // action result of any other kind raises "invalid action reply '<type>'".
  std::optional<internal::Reply> Exec(arg::Args& args, platform::http::ResponseWriter& w,
                                      platform::http::Request& r) const;

  // Converts and checks every declared parameter against `values`. On success the converted
  // values are in `set`, the remaining collected values are its extras, and the result is
  // empty. Otherwise the messages of the first failing parameter, and `set` is unfinished.
  std::vector<internal::ParametricMessage> ValidateArgs(internal::Values values,
                                                        arg::Args& set) const;

  // Sends `reply` (the handler has no reply examples to substitute).
  void TryServeMock(platform::http::ResponseWriter& w, internal::Reply& reply) const;

  // Reports a failure trapped in a request (its text and the call trace from the raise
  // outward, platform frames left out) through the failure log hook, then answers it with
  // the trap reply function; gives back the reply sent.
  internal::Reply HandlePanic(platform::http::ResponseWriter& w, const trisk::Error& raised,
                              const platform::StackTrace& trace) const;

  const std::string& Method() const { return verb_; }
  const std::string& Help() const { return help_; }
  const std::vector<internal::Any>& HelpArgs() const { return harg_; }
  const std::vector<Action>& Actions() const { return exec_; }
  const std::map<std::string, std::shared_ptr<const param::Param>>& Params() const { return pars_; }
  const internal::PanicHandler& PanicHandler() const { return errh_; }
  // Whether the handler answers with raw replies (nothing sets it yet).
  bool RawReplies() const { return rawr_; }

 private:
  void AddParam(std::shared_ptr<const param::Param> p);

  internal::PanicHandler errh_;
  std::map<std::string, std::shared_ptr<const param::Param>> pars_;
  std::string help_;
  std::string verb_;
  std::vector<internal::Any> harg_;
  std::vector<Action> exec_;
  bool rawr_ = false;
};

inline Handler New(std::string method) { return Handler(std::move(method)); }
inline Handler GET() { return Handler("GET"); }
inline Handler DELETE() { return Handler("DELETE"); }

}  // namespace vorn::handler

#endif  // VORN_HANDLER_HANDLER_H_
