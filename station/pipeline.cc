// The camera pipeline: "python3" runs the forwarder, whose output of raw frames the station
// copies into the HLS encoder "ffmpeg"; the supervisor restarts a broken pair with back-off.
//
// Threads:
//   supervisor (one, Pipeline::Run): starts a run, then waits on that run's breakdown queue
//     with 30 s health periods; after a report it sleeps the back-off and starts the next run.
//   per run, three detached watchers that each end once: the copy worker (forwarder output
//     into encoder input), the forwarder watcher and the encoder watcher (each waits for its
//     process). Each hands its outcome to the run's breakdown reporter, then runs the run's
//     clean-up, which kills the encoder and then the forwarder. A start that cannot have a
//     process or a watcher thread (a task limit reached) fails as a whole: what it started is
//     killed and waited for, and the supervisor logs the failure and ends, as after any
//     failed start; the process goes on. A pass that runs out of memory (the start's own
//     failure says ENOMEM, or a message or record could not be made) counts as a breakdown
//     instead: the supervisor backs off and tries again.
//   shutdown worker (station/shutdown.cc), started by the supervisor before the first run.
// Ownership: a run (RunState below) is shared by its watchers and lives until the last of them
// ends; it owns its processes, its pipe ends and its writers. From the launch of its first
// program until all three watchers run, ending the programs is the start's (Handover below),
// and nothing is allocated that the watching still needs. Runs share nothing but the
// Pipeline record, and the watchers of an old run, still ending while the next one starts,
// touch only their own run.
// Queues: one breakdown queue per run, room for 3 reports (one per watcher), offered to
// without waiting; the supervisor retires it before the next start, so late reports of an
// old run are dropped and only the first report of a run causes a restart.
// Ordering: the copy worker owns the pipe ends and closes nothing under a running transfer;
// it ends when the forwarder's end of its output closes (end of input), when the encoder's
// end of its input is gone (write failure), or when both processes have been waited for (a
// process either of them left behind may hold those ends open for good; that end is no
// breakdown). The clean-up of any watcher kills both processes, so every run's copy worker
// ends.

#include "station/pipeline.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/executable.h"
#include "platform/path.h"
#include "platform/splice.h"
#include "platform/worker.h"
#include "station/config.h"
#include "station/shutdown.h"
#include "zelk/writer.h"

namespace station {
namespace {

constexpr std::size_t kBreakdownRoom = 3;
constexpr auto kHealthyPeriod = std::chrono::seconds(30);
constexpr std::int64_t kMaxRetry = 60;

// What the station makes of one run; see the design notes above. Thread-safe: after the
// start, the processes are only waited for (each by its own watcher) and signalled, which
// the process handle allows at the same time; pr, pw and copy_stop are used by the copy
// worker alone; copy_stop_write is closed by the watcher that finishes waiting last.
struct RunState {
  std::shared_ptr<BreakdownQueue> queue;
  // Kept as long as the processes whose output they log: waiting for a process joins the
  // threads that copy its output into them.
  std::shared_ptr<zelk::Writer> python_output;
  std::shared_ptr<zelk::Writer> ffmpeg_output;
  std::shared_ptr<platform::Process> forwarder;
  std::shared_ptr<platform::Process> encoder;
  platform::Fd pr;               // the forwarder's standard output, station's end
  platform::Fd pw;               // the encoder's standard input, station's end
  platform::Fd copy_stop;        // turns readable when both processes have been waited for
  platform::Fd copy_stop_write;  // its other end
  std::atomic<int> running{2};   // processes not yet waited for

  // The breakdown reporter: a failure goes to the queue unless the queue is full or retired;
  // none, and the end of a process by a signal (our own clean-up's, the shutdown's or anyone
  // else's), never count.
  void Report(const trisk::Error& err) const {
    if (!err || EndedBySignal(err)) return;
    trisk::Error report = err;
    queue->Offer(report, std::chrono::seconds(0));
  }

  // The clean-up: kills the encoder, then the forwarder.
  void CleanUp() const {
    Kill(*encoder);
    Kill(*forwarder);
  }

  // Called by each process watcher once its wait is over; the last one stops the copy.
  void Waited() {
    if (running.fetch_sub(1) == 1) (void)copy_stop_write.Close();
  }

  // The process layer reports the end of a process by a signal as "signal: <name>".
  static bool EndedBySignal(const trisk::Error& err) { return err.Text().starts_with("signal: "); }

  // SIGKILL through the process handle, unless the process was never launched. One that has
  // been waited for is not signalled again (its handle refuses); the refusal, and the memory
  // its text may not find, do not matter here.
  static void Kill(platform::Process& process) noexcept {
    if (process.pid() <= 0) return;
    try {
      (void)process.Signal(SIGKILL);
    } catch (const std::bad_alloc&) {
    }
  }
};

trisk::Error ErrorOf(const platform::Status& status) {
  return status.ok() ? trisk::Error() : trisk::Error::New(status.error());
}

// The encoder's arguments after its name: raw rgb24 720p frames at 25 per second on standard
// input, H.264 in 1 s MPEG-TS segments, 15 in the playlist, numbered from 0 in every run.
std::vector<std::string> EncoderArgs(const std::string& vod_dir) {
  // One option and its value per line.
  // clang-format off
  return {"-f", "rawvideo",
          "-pix_fmt", "rgb24",
          "-s", "1280x720",
          "-r", "25",
          "-i", "-",
          "-c:v", "libx264",
          "-preset", "ultrafast",
          "-tune", "zerolatency",
          "-pix_fmt", "yuv420p",
          "-g", "25",
          "-keyint_min", "25",
          "-sc_threshold", "0",
          "-forced_idr", "1",
          "-f", "hls",
          "-hls_time", "1",
          "-hls_list_size", "15",
          "-hls_flags", "independent_segments+delete_segments",
          "-hls_segment_type", "mpegts",
          "-hls_segment_filename", platform::JoinPath(vod_dir, "stream%03d.ts"),
          "-hls_start_number_source", "generic",
          "-start_number", "0",
          "-flush_packets", "1",
          platform::JoinPath(vod_dir, "stream.m3u8")};
  // clang-format on
}

// The forwarder script lies in pipeline/lib beside the executable's own folder, in the build
// tree and the install tree alike.
std::string ScriptPath() {
  const std::string exe = trisk::Check(platform::ExecutablePath());
  return platform::JoinPath(
      platform::JoinPath(platform::JoinPath(platform::DirName(exe), "../pipeline"), "lib"),
      "forwarder.py");
}

// "python3 <script> --port <port> --model <model> --targets <targets>": all seven arguments
// always, empty ones included. Its frames come out on a pipe; its diagnostics go to `log`.
platform::ProcessOptions ForwarderOptions(const Pipeline& p, platform::Writer* log) {
  platform::ProcessOptions o;
  o.argv = {"python3", ScriptPath(), "--port",    std::to_string(p.Port),
            "--model", p.Model,      "--targets", p.Targets};
  o.out = platform::Stream::Piped();
  o.err = platform::Stream::Into(log);
  return o;
}

// "ffmpeg" with its 45 arguments, reading frames from a pipe; its standard output and error
// share `log`, so their lines keep their order.
platform::ProcessOptions EncoderOptions(const std::string& vod_dir, platform::Writer* log) {
  platform::ProcessOptions o;
  o.argv = EncoderArgs(vod_dir);
  o.argv.insert(o.argv.begin(), "ffmpeg");
  o.in = platform::Stream::Piped();
  o.out = platform::Stream::Into(log);
  o.err = platform::Stream::Into(log);
  return o;
}

// Hands the outcome of a watcher's work (a copy, a wait) to the run's reporter. The outcome's
// text or the report's error may find no memory to be made in; the breakdown is then reported as
// that failure, so the supervisor still restarts the pipeline, and the watcher goes on to its
// clean-up.
template <class Work>
void ReportOutcome(const RunState& run, Work work) {
  trisk::Catch(
      [&](trisk::Error failed) {
        run.Report(failed);
        return failed;
      },
      [&] { run.Report(ErrorOf(work())); });
}

// The three watchers, in the order the start runs them: the copy worker, the forwarder's and the
// encoder's. Made before anything is launched, so that no program runs while its watcher may
// still find no memory to be made in.
using Watchers = std::array<std::function<void()>, 3>;

Watchers MakeWatchers(const std::shared_ptr<RunState>& run) {
  return {
      [run] {
        ReportOutcome(*run, [&] { return platform::CopyStream(run->pr, run->pw, run->copy_stop); });
        run->CleanUp();
      },
      [run] {
        ReportOutcome(*run, [&] { return run->forwarder->Wait(); });
        run->CleanUp();
        run->Waited();
      },
      [run] {
        ReportOutcome(*run, [&] { return run->encoder->Wait(); });
        run->CleanUp();
        run->Waited();
      },
  };
}

// The hand-over of a run's processes to their watchers. Until every watcher runs, the processes
// are this object's to end: when the start fails on the way (a launch, memory for a message, a
// watcher thread that cannot be had), it kills both and waits for those that no watcher waits
// for, so that nothing of a failed start runs on unwatched and unreaped, holding the forwarder's
// port, beside the next run's pair. Watchers already running end with the processes.
class Handover {
 public:
  explicit Handover(RunState& run) : run_(run) {}
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  ~Handover() {
    if (started_ == std::tuple_size_v<Watchers>) return;
    run_.CleanUp();
    // The forwarder's watcher is the second to start, the encoder's the third.
    if (started_ < 2) Reap(*run_.forwarder);
    if (started_ < 3) Reap(*run_.encoder);
  }

  // Starts the watchers in order, each taking its callable; the failure to start one carries
  // its errno, so that a thread without memory counts as a shortage.
  trisk::Error Start(Watchers& watchers) {
    for (std::function<void()>& watcher : watchers) {
      const platform::Status started = platform::StartDetached(std::move(watcher));
      if (!started.ok()) {
        return trisk::Error::New("start watcher: " + started.error(), started.errnum());
      }
      ++started_;
    }
    return nullptr;
  }

 private:
  // Waits for a killed process in place of its watcher. The wait reaps before it makes its
  // report, so a report without memory leaves nothing behind.
  void Reap(platform::Process& process) noexcept {
    if (process.pid() <= 0) return;
    try {
      (void)process.Wait();
    } catch (const std::bad_alloc&) {
    }
    run_.Waited();
  }

  RunState& run_;
  std::size_t started_ = 0;  // the watchers running
};

// Takes the run's first report; each 30 s without one resets the back-off and is logged.
// The queue is the current run's, which nobody retires while it is waited on.
trisk::Error AwaitBreakdown(BreakdownQueue& queue, std::int64_t& retry) {
  for (;;) {
    std::optional<trisk::Error> report = queue.TakeFor(kHealthyPeriod);
    if (report) return *std::move(report);
    retry = 1;
    // Trapped here: a message that finds no memory must not pass for a breakdown of the run.
    trisk::Catch([] { logInfo("pipeline is healthy"); });
  }
}

}  // namespace

trisk::Error Pipeline::Start(std::shared_ptr<BreakdownQueue> queue) {
  trisk::Error err;
  trisk::Catch(err, [&] {
    auto run = std::make_shared<RunState>();
    run->python_output = zelk::NewWriter(false, "basename", "python.output");
    run->ffmpeg_output = zelk::NewWriter(false, "basename", "ffmpeg2.output");
    run->queue = std::move(queue);
    // All that a launched program's watching needs is made before the launch; from the launch
    // on, the hand-over ends the program if the start fails.
    run->forwarder = std::make_shared<platform::Process>();
    run->encoder = std::make_shared<platform::Process>();
    Watchers watchers = MakeWatchers(run);
    platform::Pipe copy_stop = trisk::Check(platform::Pipe::Make());
    run->copy_stop = std::move(copy_stop.read);
    run->copy_stop_write = std::move(copy_stop.write);
    Handover handover(*run);

    *run->forwarder =
        trisk::Check(platform::Process::Start(ForwarderOptions(*this, run->python_output.get())));
    run->pr = std::move(run->forwarder->stdout_pipe());
    pproc = run->forwarder;
    ppid = run->forwarder->pid();

    *run->encoder =
        trisk::Check(platform::Process::Start(EncoderOptions(WorkDir, run->ffmpeg_output.get())));
    run->pw = std::move(run->encoder->stdin_pipe());
    fproc = run->encoder;
    fpid = run->encoder->pid();

    logInfo("pipeline starting, ppid={{ppid}}, fpid={{fpid}}", "ppid", ppid.load(), "fpid",
            fpid.load());
    trisk::Assert(handover.Start(watchers));
  });
  return err;
}

void Pipeline::Run() {
  retry = 1;
  StartShutdown(*this);
  std::shared_ptr<BreakdownQueue> queue;
  for (;;) {
    bool ended = false;
    // Memory that runs out in a pass (for a message, the queue, the run's records, or the start
    // itself) fails that pass like a breakdown: the supervisor backs off and starts again. Only
    // a start that fails for another reason ends it.
    trisk::Catch([&] {
      logInfo("starting pipeline...");
      if (queue != nullptr) queue->Retire();
      queue = std::make_shared<BreakdownQueue>(kBreakdownRoom);
      trisk::Error report = Start(queue);
      if (report && report.Errnum() != ENOMEM) {
        ended = true;
        logInfo("pipeline.Run: {{err}}", "err", report);
        return;
      }
      if (!report) report = AwaitBreakdown(*queue, retry);
      logInfo("pipeline break down, err={{err}}", "err", report);
    });
    if (ended) return;
    std::this_thread::sleep_for(std::chrono::seconds(retry + 1));
    retry = std::min(retry * 2, kMaxRetry);
  }
}

}  // namespace station
