#include "station/shutdown.h"

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/process.h"
#include "platform/signals.h"
#include "station/config.h"
#include "trisk/trisk.h"

namespace station {
namespace {

// Signals the process behind handle; a process that has been reaped is left alone.
void SignalProcess(const std::shared_ptr<platform::Process>& handle, int sig) {
  if (handle != nullptr) (void)handle->Signal(sig);
}

// Logs `text` and signals the pipeline process of one role, when one has started.
void Stop(const Shared<pid_t>& pid, const Shared<std::shared_ptr<platform::Process>>& handle,
          const char* text, int sig) {
  const pid_t id = pid.load();
  if (id == 0) return;
  trisk::Catch([&] { logInfo(text, "pid", id); });
  SignalProcess(handle.load(), sig);
}

// Each message is trapped on its own: a log entry that cannot be made (no memory) costs that
// entry, never the signals or the exit.
[[noreturn]] void Shutdown(Pipeline& p) {
  const int sig = platform::WaitSignal({SIGTERM, SIGINT});
  trisk::Catch(
      [&] { logInfo("收到信号 {{sig}}，开始清理子进程...", "sig", platform::SignalName(sig)); });
  Stop(p.ppid, p.pproc, "终止Python进程 (PID: {{pid}})", SIGTERM);
  Stop(p.fpid, p.fproc, "终止ffmpeg#2进程 (PID: {{pid}})", SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Stop(p.ppid, p.pproc, "强制终止Python进程 (PID: {{pid}})", SIGKILL);
  Stop(p.fpid, p.fproc, "强制终止ffmpeg#2进程 (PID: {{pid}})", SIGKILL);
  trisk::Catch([] { logInfo("子进程清理完成，退出程序"); });
  ExitNow(0);
}

}  // namespace

void BlockShutdownSignals() { platform::BlockSignals({SIGTERM, SIGINT}); }

void StartShutdown(Pipeline& p) {
  std::thread([&p] { Shutdown(p); }).detach();
}

}  // namespace station
