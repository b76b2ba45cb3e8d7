#ifndef VORN_REPLY_H_
#define VORN_REPLY_H_

#include <cstdint>

#include "vorn/internal/reply.h"

namespace vorn {

// A JSON reply with `code`; chain WithData / WithHelp on it.
inline internal::Reply Reply(std::int64_t code) { return internal::Reply(code, /*raw=*/false); }
// A raw reply with `code`, which must be a valid HTTP status: it becomes the status line.
inline internal::Reply RawReply(std::int64_t code) { return internal::Reply(code, /*raw=*/true); }

}  // namespace vorn

#endif  // VORN_REPLY_H_
