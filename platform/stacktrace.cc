// Capture walks the stack with the unwinder (return addresses only, no symbol work), so a
// raise stays cheap. Symbolize uses GCC's libbacktrace over the executable's own DWARF
// data, which also reports functions expanded inline, and the C++ demangler for names.

#include "platform/stacktrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <unwind.h>

#include <cstdlib>
#include <cstring>

// The header lives in GCC's private include directory, which also holds GCC's own
// intrinsic headers; the build passes its exact path so that no other header is affected.
#include REVEVAZ_BACKTRACE_H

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

void OnBacktraceError(void*, const char*, int) {
  // Missing debug information only costs file and line; the frame still gets a name from the
  // symbol table where possible.
}

// One process-wide state: libbacktrace caches the parsed debug information in it and never
// frees it. The static local makes its creation thread-safe.
backtrace_state* State() {
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/1, &OnBacktraceError, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "";
  if (name[0] != '_' || name[1] != 'Z') return name;
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

struct SymbolizeState {
  std::vector<Frame>* frames;
  bool found;
};

int OnPcInfo(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* state = static_cast<SymbolizeState*>(data);
  if (file == nullptr && function == nullptr) return 0;
  state->found = true;
  Frame f;
  f.file = file != nullptr ? file : "?";
  f.line = line;
  f.function = ShortFunctionName(Demangle(function));
  state->frames->push_back(std::move(f));
  return 0;
}

void OnSymInfo(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
  auto* state = static_cast<SymbolizeState*>(data);
  Frame f;
  f.file = "?";
  if (symname != nullptr) f.function = ShortFunctionName(Demangle(symname));
  state->frames->push_back(std::move(f));
}

// Whether pc lies in the program itself rather than in a shared library.
bool InMainProgram(std::uintptr_t pc) {
  Dl_info info;
  static const void* const main_base = [] {
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&InMainProgram), &self) == 0) return (void*)nullptr;
    return self.dli_fbase;
  }();
  if (dladdr(reinterpret_cast<void*>(pc), &info) == 0) return false;
  return info.dli_fbase == main_base;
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

StackTrace StackTrace::Capture(int skip) {
  std::uintptr_t buf[kMaxFrames];
  CaptureState state{buf, 0, skip + 1};  // +1: this function's own frame
  _Unwind_Backtrace(&OnUnwindFrame, &state);
  StackTrace t;
  t.pcs_.assign(buf, buf + state.count);
  return t;
}

std::vector<Frame> Symbolize(const StackTrace& trace) {
  std::vector<Frame> frames;
  frames.reserve(trace.pcs().size() * 2);
  backtrace_state* state = State();
  for (std::uintptr_t pc : trace.pcs()) {
    // A return address points after the call; the call itself is one byte earlier.
    const std::uintptr_t at = pc - 1;
    SymbolizeState s{&frames, false};
    if (state == nullptr) {
      frames.push_back(Frame{"?", 0, ""});
      continue;
    }
    const std::size_t before = frames.size();
    backtrace_pcinfo(state, at, &OnPcInfo, &OnBacktraceError, &s);
    // DWARF names functions of internal linkage without their namespaces; the symbol table
    // has the full name of the function the code belongs to (the outermost of the frames
    // this address gave).
    std::vector<Frame> sym;
    SymbolizeState t{&sym, false};
    backtrace_syminfo(state, at, &OnSymInfo, &OnBacktraceError, &t);
    const bool named = !sym.empty() && !sym.back().function.empty();
    if (frames.size() == before) {
      // No line information. The debug data of our own code is always there, but the
      // libbacktrace of GCC 12 misses some functions of COMDAT sections (inline and template
      // functions) when several units have such sections; keep those frames, named from
      // the symbol table, and mark frames of system libraries by an empty file.
      Frame f = named ? std::move(sym.back()) : Frame{"?", 0, ""};
      if (!InMainProgram(pc)) f.file.clear();
      frames.push_back(std::move(f));
    } else if (named) {
      frames.back().function = std::move(sym.back().function);
    }
  }
  return frames;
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
        if (seen_params &&
            (StartsWith(rest, "const") || StartsWith(rest, "volatile") || StartsWith(rest, "&") ||
             StartsWith(rest, "noexcept") || StartsWith(rest, "["))) {
          break;  // trailing qualifiers or a "[clone .cold]" suffix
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
