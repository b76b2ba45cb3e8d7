/*
 * Reports failed requests. ApiPanicHandler answers with a 500 reply in the language already
 * announced on the response. LogFailure passes a failure text and its trace to a replaceable hook,
 * or else writes them to standard error. FailureTrace turns a stack trace into entries, dropping
 * error-raising frames and frames from files under the platform source root.
 */
#include "vorn/internal/panic.h"

#include <unistd.h>

#include <mutex>
#include <string_view>

#include "vorn/internal/printer.h"

#ifndef VORN_PLATFORM_SOURCE_ROOT
// With an empty root, FailureTrace keeps frames from every file.
#define VORN_PLATFORM_SOURCE_ROOT ""
#endif

namespace vorn::internal {
namespace {

// Loops because write may send only part of the bytes. It gives up on an error or a zero-length
// write, since there is then nowhere left to report.
void WriteLine(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;  // nowhere left to report to
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteToStderr(const std::string& text, const std::vector<std::string>& trace) {
  WriteLine(text + "\n");
  for (const std::string& entry : trace) WriteLine("- " + entry + "\n");
}

struct HookSlot {
  std::mutex mu;
  FailureLogHook hook;  // guarded by mu; empty: the standard-error writer
};

HookSlot& TheHookSlot() {
  static HookSlot* const slot = new HookSlot;
  return *slot;
}

// Removes "." segments and doubled separators; keeps a trailing "/".
std::string CleanRoot(std::string_view root) {
  if (root.empty()) return "";
  std::string out;
  const bool absolute = root.front() == '/';
  std::vector<std::string_view> segs;
  while (!root.empty()) {
    const std::size_t slash = root.find('/');
    std::string_view seg = root.substr(0, slash);
    root = slash == std::string_view::npos ? std::string_view() : root.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // A ".." cancels the last kept segment; a leading or repeated ".." is kept. Examples:
    // "a/./b//../c" gives "a/c/", and "../x" gives "../x/".
    if (seg == ".." && !segs.empty() && segs.back() != "..") {
      segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  if (absolute) out += '/';
  for (std::string_view seg : segs) {
    out += seg;
    out += '/';
  }
  return out;
}

}  // namespace

// An empty or unreadable Content-Language makes NewPrinter fall back to English.
Reply ApiPanicHandler(platform::http::ResponseWriter& w, const trisk::Error& /*raised*/) {
  Reply reply(500, /*raw=*/false);
  reply.WithData("").WithHelp(kTechnicalIssueMessage);
  reply.WithLocalizer(NewPrinter(w.header().Get("Content-Language")));
  reply.Emit(w);
  return reply;
}

// Returns the previous hook so a caller can restore it; installing an empty hook brings back the
// standard-error writer.
FailureLogHook SetFailureLogHook(FailureLogHook hook) {
  HookSlot& slot = TheHookSlot();
  std::lock_guard<std::mutex> lock(slot.mu);
  std::swap(slot.hook, hook);
  return hook;
}

void LogFailure(const std::string& text, const std::vector<std::string>& trace) {
  // The hook is copied under the lock and called after it is released. A hook may therefore call
  // SetFailureLogHook or LogFailure without deadlock.
  FailureLogHook hook;
  {
    HookSlot& slot = TheHookSlot();
    std::lock_guard<std::mutex> lock(slot.mu);
    hook = slot.hook;
  }
  if (hook) {
    hook(text, trace);
  } else {
    WriteToStderr(text, trace);
  }
}

const std::string& PlatformSourceRoot() {
  // Cleaned once and never freed.
  static const std::string* const root = new std::string(CleanRoot(VORN_PLATFORM_SOURCE_ROOT));
  return *root;
}

std::vector<std::string> FailureTrace(const platform::StackTrace& trace) {
  static constexpr std::string_view kDrop[] = {"trisk::", "vorn::RaiseReply"};
  const std::string& root = PlatformSourceRoot();
  std::vector<std::string> entries;
  for (const platform::Frame& f : platform::FilterFrames(platform::Symbolize(trace), kDrop)) {
    // CleanRoot ends the root in "/", so this prefix test matches only files inside that
    // directory.
    if (!root.empty() && f.file.starts_with(root)) continue;
    entries.push_back(platform::FrameEntry(f));
  }
  return entries;
}

}  // namespace vorn::internal
