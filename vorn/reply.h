#ifndef VORN_REPLY_H_
#define VORN_REPLY_H_

#include <cstdint>
#include <utility>

#include "vorn/internal/panic.h"
#include "vorn/internal/reply.h"

namespace vorn {

// A JSON reply with `code`; chain WithData / WithHelp on it.
inline internal::Reply Reply(std::int64_t code) { return internal::Reply(code, /*raw=*/false); }
// A raw reply with `code`, which must be a valid HTTP status: it becomes the status line.
inline internal::Reply RawReply(std::int64_t code) { return internal::Reply(code, /*raw=*/true); }

// Ends the running request with `reply` as its answer (given the request's printer), from
// any depth of an action. Only inside a request: nothing else traps it.
[[noreturn]] inline void RaiseReply(internal::Reply reply) {
  throw internal::RaisedReply(std::move(reply));
}

}  // namespace vorn

#endif  // VORN_REPLY_H_
