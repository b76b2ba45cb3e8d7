#include "tests/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace revevaz_test {
namespace {

// How long the children of a stopped child get to end by themselves.
constexpr std::chrono::seconds kGrandchildGrace{10};

// The fields of /proc/<pid>/stat after the command name: state is the first, the parent id
// the second, the start time the twentieth. Nothing when the process is gone.
std::optional<std::vector<std::string>> StatFields(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() < 20) return std::nullopt;
  return fields;
}

// Whether the process that had this id and start time still runs (a zombie does not).
bool StillRunning(pid_t pid, unsigned long long start) {
  const auto f = StatFields(pid);
  return f && (*f)[0] != "Z" && std::stoull((*f)[19]) == start;
}

// The test's environment with `extra` entries added or put in place of same-named ones.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& x : extra) {
    const std::string name = x.substr(0, x.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(x);
  }
  return env;
}

}  // namespace

std::vector<std::pair<pid_t, unsigned long long>> ChildrenOf(pid_t parent) {
  std::vector<std::pair<pid_t, unsigned long long>> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const auto f = StatFields(static_cast<pid_t>(pid));
    if (f && std::stol((*f)[1]) == parent && (*f)[0] != "Z") {
      children.emplace_back(static_cast<pid_t>(pid), std::stoull((*f)[19]));
    }
  }
  closedir(proc);
  return children;
}

ChildProcess::ChildProcess(Options options) : options_(std::move(options)) {
  // Everything the child needs is prepared before fork: after it, only async-signal-safe
  // calls are allowed in a multi-threaded parent's child.
  std::vector<char*> argv;
  for (std::string& a : options_.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = MergedEnvironment(options_.env);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = options_.cwd.empty() ? nullptr : options_.cwd.c_str();
  const char* out = options_.stdout_path.c_str();
  const char* err = options_.stderr_path.c_str();

  pid_ = fork();
  if (pid_ < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  if (pid_ == 0) {
    const int in_fd = open("/dev/null", O_RDONLY);
    const int out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err_fd = open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) _exit(126);
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) _exit(126);
    if (cwd != nullptr && chdir(cwd) != 0) _exit(126);
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    NoteGrandchildren();
    kill(pid_, SIGKILL);
    Reap(true);
  }
  AwaitGrandchildren();
}

void ChildProcess::Signal(int sig) {
  if (pid_ <= 0 || status_) return;
  NoteGrandchildren();
  kill(pid_, sig);
}

void ChildProcess::NoteGrandchildren() {
  for (const auto& c : ChildrenOf(pid_)) {
    if (std::find(grandchildren_.begin(), grandchildren_.end(), c) == grandchildren_.end()) {
      grandchildren_.push_back(c);
    }
  }
}

// Children the child left behind get a grace to end by themselves (a station's forwarder and
// encoder do), then are killed: they are ours, started on this test's behalf.
void ChildProcess::AwaitGrandchildren() {
  const auto deadline = std::chrono::steady_clock::now() + kGrandchildGrace;
  for (const auto& [pid, start] : grandchildren_) {
    while (StillRunning(pid, start) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (StillRunning(pid, start)) kill(pid, SIGKILL);
  }
  grandchildren_.clear();
}

std::optional<int> ChildProcess::Reap(bool block) {
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return std::nullopt;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto s = Reap(false)) return s;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (!status_) {
    NoteGrandchildren();
    kill(pid_, SIGTERM);
  }
  std::optional<int> s = WaitFor(grace);
  if (!s) {
    NoteGrandchildren();
    kill(pid_, SIGKILL);
    s = Reap(true);
  }
  AwaitGrandchildren();
  return *s;
}

std::string ChildProcess::Stdout() const { return ReadFile(options_.stdout_path); }
std::string ChildProcess::Stderr() const { return ReadFile(options_.stderr_path); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace revevaz_test
