// Capture walks the stack with the unwinder (return addresses only, no symbol work), so a
// raise stays cheap. Symbolize lives in symbolize.cc.

#include "platform/stacktrace.h"

#include <unwind.h>

#include <cstring>
#include <new>

namespace platform {
namespace {

struct CaptureState {
  std::uintptr_t* pcs;
  int count;
  int skip;
};

_Unwind_Reason_Code OnUnwindFrame(_Unwind_Context* context, void* arg) {
  auto* state = static_cast<CaptureState*>(arg);
  const std::uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  if (state->skip > 0) {
    --state->skip;
    return _URC_NO_REASON;
  }
  if (state->count >= StackTrace::kMaxFrames) return _URC_END_OF_STACK;
  state->pcs[state->count++] = ip;
  return _URC_NO_REASON;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

constexpr std::string_view kRuntimePrefixes[] = {
    "std::",
    "__gnu_cxx::",
    "__cxxabiv1::",
    "abi::",
    "__cxa_",
    "_Unwind_",
    "__gxx_personality",
    "__libc_",
    "_start",
    "start_thread",
    "clone",
    "__clone",
    "__asan",
    "__ubsan",
    "__sanitizer",
    "__interceptor",
    "__lsan",
    "__tsan",
    "execute_native_thread_routine",
};

}  // namespace

StackTrace StackTrace::Capture(int skip) noexcept {
  std::uintptr_t buf[kMaxFrames];
  CaptureState state{buf, 0, skip + 1};  // +1: this function's own frame
  _Unwind_Backtrace(&OnUnwindFrame, &state);
  StackTrace t;
  try {
    t.pcs_.assign(buf, buf + state.count);
  } catch (const std::bad_alloc&) {  // a report without frames is still a report
  }
  return t;
}

bool IsRuntimeFrame(const Frame& frame) {
  if (frame.function.empty()) return true;
  // A frame of a system library without debug information (libc, libstdc++, the sanitizer
  // runtimes) has no file at all.
  if (frame.file.empty()) return true;
  for (std::string_view p : kRuntimePrefixes) {
    if (StartsWith(frame.function, p)) return true;
  }
  return false;
}

std::vector<Frame> FilterFrames(std::vector<Frame> frames,
                                std::span<const std::string_view> drop_prefixes) {
  std::vector<Frame> out;
  out.reserve(frames.size());
  for (Frame& f : frames) {
    const bool is_main = f.function == "main";
    bool drop = IsRuntimeFrame(f);
    for (std::string_view p : drop_prefixes) {
      if (!drop && StartsWith(f.function, p)) drop = true;
    }
    if (!drop) out.push_back(std::move(f));
    if (is_main) break;  // what lies outside main is process start-up
  }
  return out;
}

std::string FrameEntry(const Frame& frame) {
  std::string s;
  s.reserve(frame.file.size() + frame.function.size() + 16);
  s += '(';
  s += frame.file;
  s += ':';
  s += std::to_string(frame.line);
  s += ") ";
  s += frame.function;
  return s;
}

std::string ShortFunctionName(std::string_view in) {
  constexpr std::string_view kAnon = "(anonymous namespace)";
  constexpr std::string_view kOperator = "operator";
  std::string out;
  out.reserve(in.size());
  int depth = 0;
  bool seen_params = false;
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    if (depth == 0) {
      if (in.substr(i, kAnon.size()) == kAnon) {
        out.append(kAnon);
        i += kAnon.size();
        continue;
      }
      if (in.substr(i, kOperator.size()) == kOperator &&
          (i == 0 || in[i - 1] == ':' || in[i - 1] == ' ')) {
        // Operator symbols would upset the bracket counting; copy them as they are.
        out.append(kOperator);
        i += kOperator.size();
        if (in.substr(i, 2) == "()") {
          out += "()";
          i += 2;
        } else {
          while (i < in.size() && std::strchr("<>=!+-*/%&|^~[],", in[i]) != nullptr) {
            out += in[i++];
          }
        }
        continue;
      }
      if (in.substr(i, 5) == "[abi:") {
        const std::size_t close = in.find(']', i);
        i = close == std::string_view::npos ? in.size() : close + 1;
        continue;
      }
      if (c == '.') break;  // a clone's suffix on a plain symbol: "main.cold", "f.part.0"
      if (c == '(') {
        // A parameter list: skip it whole.
        seen_params = true;
        int d = 0;
        do {
          if (in[i] == '(' || in[i] == '<' || in[i] == '[' || in[i] == '{') ++d;
          if (in[i] == ')' || in[i] == '>' || in[i] == ']' || in[i] == '}') --d;
          ++i;
        } while (i < in.size() && d > 0);
        continue;
      }
      if (c == ' ') {
        const std::string_view rest = in.substr(i + 1);
        if (seen_params && StartsWith(rest, "[")) break;  // a "[clone .cold]" suffix
        if (seen_params && (StartsWith(rest, "const") || StartsWith(rest, "volatile") ||
                            StartsWith(rest, "&") || StartsWith(rest, "noexcept"))) {
          // Trailing qualifiers; a nested name may still follow, as in the lambda of a const
          // member function: "F() const::{lambda()#1}::operator()() const".
          ++i;
          while (i < in.size() && in[i] != ' ' && in.substr(i, 2) != "::") ++i;
          continue;
        }
        if (out.ends_with(kOperator)) {
          out += ' ';  // "operator new", "operator bool"
        } else {
          out.clear();  // what came before was the return type
        }
        ++i;
        continue;
      }
    }
    if (c == '<' || c == '(' || c == '[' || c == '{') ++depth;
    if ((c == '>' || c == ')' || c == ']' || c == '}') && depth > 0) --depth;
    out += c;
    ++i;
  }
  return out;
}

}  // namespace platform
