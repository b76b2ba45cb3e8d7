/*
 * Runs a handler's work for one request. Exec walks the action chain, ValidateArgs converts the
 * collected values into the argument set, and HandlePanic reports a trapped raise and answers it.
 * Exec also hands back to its caller each reply it sends.
 */
#include <utility>

#include "vorn/handler/handler.h"
#include "vorn/reply.h"

namespace vorn::handler {

std::optional<internal::Reply> Handler::Exec(arg::Args& args, platform::http::ResponseWriter& w,
                                             platform::http::Request& r) const {
  if (exec_.empty()) {
    internal::Reply reply = vorn::Reply(501);
    reply.WithLocalizer(args.Localizer()).WithHelp("Not Implemented");
    TryServeMock(w, reply);
    return reply;
  }
  // current follows the set that each action hands on, so later actions and the final reply's
  // localizer use that set.
  arg::Args* current = &args;
  for (const Action& action : exec_) {
    ActionResult result = action(*current, w, r);
    switch (result.kind()) {
      case ActionResult::Kind::kNone:
        return std::nullopt;
      case ActionResult::Kind::kArgs:
        current = result.args();
        continue;
      case ActionResult::Kind::kReply: {
        internal::Reply reply = std::move(result.reply());
        reply.WithLocalizer(current->Localizer());
        // A 501 reply goes through TryServeMock, which here only sends it.
        if (reply.Code() == 501) {
          TryServeMock(w, reply);
        } else {
          reply.Emit(w);
        }
        return reply;
      }
      case ActionResult::Kind::kError: {
        // The error text is finished; a "%" in it must reach the client as it stands.
        internal::Reply reply = vorn::Reply(500);
        reply.WithHelp("%s", result.error().Text());
        reply.Emit(w);
        return reply;
      }
      case ActionResult::Kind::kOther:
        trisk::Raise(trisk::Errorf("invalid action reply '%s'", result.other_type()));
    }
  }
  // Reached only when every action handed the arguments on.
  internal::Reply reply = vorn::Reply(500);
  reply.WithHelp("action chain broken");
  reply.Emit(w);
  return reply;
}

std::vector<internal::ParametricMessage> Handler::ValidateArgs(internal::Values values,
                                                               arg::Args& set) const {
  // Parameters are taken in name order, because pars_ is a std::map, and the first one that fails
  // ends validation.
  for (const auto& [name, p] : pars_) {
    auto [converted, messages] = p->Parse(values);
    if (!messages.empty()) return std::move(messages);
    // A parameter with no converted values stores nothing, so Find reads it as absent.
    if (!converted.empty()) set.Set(p->Name(), std::move(converted));
    // Removing each parameter's entry leaves only unclaimed values as extras; with "id" declared,
    // collected {id, q} gives extras {q}.
    values.erase(p->Name());
  }
  set.SetExtras(std::move(values));
  return {};
}

void Handler::TryServeMock(platform::http::ResponseWriter& w, internal::Reply& reply) const {
  reply.Emit(w);
}

internal::Reply Handler::HandlePanic(platform::http::ResponseWriter& w, const trisk::Error& raised,
                                     const platform::StackTrace& trace) const {
  // A failing log hook must not keep the client from its answer.
  trisk::Catch([&] { internal::LogFailure(raised.Text(), internal::FailureTrace(trace)); });
  return errh_(w, raised);
}

}  // namespace vorn::handler
