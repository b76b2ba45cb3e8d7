// Symbolize over elfutils' libdw: the program's own DWARF data gives, for each address, the
// function it lies in and every function expanded inline at that point, each with the source
// position of its call. Names are built from the DWARF scope tree (namespaces, classes, the
// function a lambda lives in), because the compiler records a linkage name only for functions
// of external linkage: everything instantiated with a lambda or living in an anonymous
// namespace would otherwise lose its qualification once inlined.
//
// Reading the debug information costs tens of milliseconds and tens of megabytes, so neither is
// paid per report:
// - The frames of each return address are kept in a cache of fixed capacity, in storage taken
//   once before the first session opens. Only code addresses are keys, so what a report is
//   about (datagram bytes, names, file contents) never adds an entry; the number of places in
//   the code that report is what fills it. A full cache starts over empty.
// - One libdw session serves every address the cache does not hold. It stays open while such
//   addresses keep coming and is closed once none has come for kSymbolizeQuietPeriod; the heap
//   it grew is then handed back to the system (malloc_trim). The reaper thread, started once
//   by StartSymbolizeReaper before the program serves, closes it; without a reaper the next
//   report that finds it idle that long closes it. A report whose addresses are all cached
//   opens nothing. No report starts a thread.
//
// Reading the trace may fail at any point (no memory, no debug information); a report then
// lists the frames read so far and nothing escapes Symbolize.
//
// Threads: any number of reporting threads, serialised by one mutex that guards the cache, the
// session and its last use; the session is only used under it. The reaper takes the mutex to
// decide and to take the session out, and closes it outside the mutex. The whole state lives
// for the life of the process (it is never destroyed, so no thread can outlive it).

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <libelf.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/stacktrace.h"
#include "platform/worker.h"

namespace platform {
namespace {

// Only the files themselves are read: no search of debug directories or debug servers, which
// would make a report wait on the network or on other packages being installed.
int NoSeparateDebugInfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*,
                        GElf_Word, char**) {
  return -1;
}

// The program's own file, mapped by the session that reads it, so that the bulk of what a
// session takes is had, or not, before any reading starts: libelf would otherwise map it halfway
// through the first lookup, when a failure can no longer be told apart from the others.
class ProgramImage {
 public:
  // The file stays open as long as it is mapped, as libelf keeps the files it reads.
  ProgramImage() : fd_(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC)) {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_size <= 0) return;
    const auto size = static_cast<std::size_t>(st.st_size);
    // Writable as libelf maps files itself; private, so the file is never written.
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd_, 0);
    if (data == MAP_FAILED) return;
    data_ = static_cast<char*>(data);
    size_ = size;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  ~ProgramImage() {
    if (data_ != nullptr) ::munmap(data_, size_);
    if (fd_ >= 0) ::close(fd_);
  }
  ProgramImage(const ProgramImage&) = delete;
  ProgramImage& operator=(const ProgramImage&) = delete;

  bool ok() const { return data_ != nullptr; }
  bool IsFile(const char* path) const {
    struct stat st;
    return path != nullptr && ::stat(path, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
  }
  // An ELF handle over the mapping, for libdw to own; the mapping must outlive it.
  Elf* NewElf() const { return elf_memory(data_, size_); }

 private:
  int fd_;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The image of the session being read; set and used only under the symbolizer's mutex.
const ProgramImage* current_image = nullptr;

// The program's file from the session's image, every other file as libdwfl finds it.
int FindElf(Dwfl_Module* mod, void** userdata, const char* modname, Dwarf_Addr base,
            char** file_name, Elf** elfp) {
  if (current_image != nullptr && current_image->IsFile(modname)) {
    if ((*elfp = current_image->NewElf()) != nullptr) return -1;
  }
  return dwfl_linux_proc_find_elf(mod, userdata, modname, base, file_name, elfp);
}

char* kNoDebugPath = nullptr;
const Dwfl_Callbacks kCallbacks = {
    .find_elf = FindElf,
    .find_debuginfo = NoSeparateDebugInfo,
    .section_address = nullptr,
    .debuginfo_path = &kNoDebugPath,
};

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

// The attribute by which a definition made outside its class points to its declaration inside
// the class (0x47 in dwarf.h).
constexpr unsigned int kDeclaredIn = 0x47;

// The DIE that declares what `die` defines: an inlined call or an out-of-line copy points to
// its abstract instance, a definition outside its class points to the declaration inside it.
Dwarf_Die Declaration(Dwarf_Die die) {
  for (int hops = 0; hops < 8; ++hops) {
    Dwarf_Attribute attr;
    Dwarf_Die next;
    if ((dwarf_attr(&die, DW_AT_abstract_origin, &attr) == nullptr &&
         dwarf_attr(&die, kDeclaredIn, &attr) == nullptr) ||
        dwarf_formref_die(&attr, &next) == nullptr) {
      break;
    }
    die = next;
  }
  return die;
}

// The name one scope contributes to a qualified name; empty for scopes that add none. The
// compiler gives a lambda's class no name.
std::string ScopeName(Dwarf_Die* die) {
  const char* name = dwarf_diename(die);
  switch (dwarf_tag(die)) {
    case DW_TAG_namespace:
      return name != nullptr ? name : "(anonymous namespace)";
    case DW_TAG_class_type:
    case DW_TAG_structure_type:
    case DW_TAG_union_type:
      return name != nullptr ? name : "{lambda}";
    case DW_TAG_enumeration_type:
      return name != nullptr ? name : "";
    default:
      return "";
  }
}

// "ns::Class::Function", built from the scopes that contain the function's declaration. A
// lambda's class lies inside the function that defines it, whose definition again leads to
// its declaration, so the walk restarts from there.
std::string QualifiedName(Dwarf_Die* function) {
  Dwarf_Die decl = Declaration(*function);
  const char* own = dwarf_diename(&decl);
  if (own == nullptr) return "";
  std::string name = own;
  for (int depth = 0; depth < 16; ++depth) {
    Dwarf_Die* scopes = nullptr;
    const int n = dwarf_getscopes_die(&decl, &scopes);
    bool restarted = false;
    // scopes[0] is the DIE itself; the last one is its unit.
    for (int i = 1; i < n - 1 && !restarted; ++i) {
      if (dwarf_tag(&scopes[i]) == DW_TAG_subprogram) {
        // A function scope: qualify by the function's own declaration instead.
        decl = Declaration(scopes[i]);
        const char* fn = dwarf_diename(&decl);
        name = std::string(fn != nullptr ? fn : "?") + "::" + name;
        restarted = true;
        continue;
      }
      const std::string part = ScopeName(&scopes[i]);
      if (!part.empty()) name = part + "::" + name;
    }
    std::free(scopes);
    if (!restarted) break;
  }
  return name;
}

// The source path of file number `index` of the unit's line table.
std::string SourceFile(Dwarf_Die* cu, Dwarf_Word index) {
  Dwarf_Files* files = nullptr;
  std::size_t count = 0;
  if (dwarf_getsrcfiles(cu, &files, &count) != 0 || index >= count) return "?";
  const char* name = dwarf_filesrc(files, index, nullptr, nullptr);
  return name != nullptr ? name : "?";
}

Dwarf_Word UnsignedAttr(Dwarf_Die* die, unsigned int code) {
  Dwarf_Attribute attr;
  Dwarf_Word value = 0;
  if (dwarf_attr(die, code, &attr) == nullptr || dwarf_formudata(&attr, &value) != 0) return 0;
  return value;
}

// Appends to `chain` the scopes below `parent` that hold pc, outermost first: the function
// the code belongs to, then each block and each function expanded inline inside it. Functions
// sit inside namespaces and classes, which carry no addresses of their own. The out-of-line
// body of a lambda sits inside the function that defines it, whose addresses do not hold it;
// a `thorough` search therefore looks into every scope, at the cost of reading the whole unit.
bool Descend(Dwarf_Die* parent, Dwarf_Addr pc, bool thorough, std::vector<Dwarf_Die>* chain) {
  Dwarf_Die child;
  if (dwarf_child(parent, &child) != 0) return false;
  do {
    bool look_inside = thorough && dwarf_haschildren(&child) > 0;
    switch (dwarf_tag(&child)) {
      case DW_TAG_subprogram:
      case DW_TAG_inlined_subroutine:
      case DW_TAG_lexical_block:
        if (dwarf_haspc(&child, pc) == 1) {
          chain->push_back(child);
          Descend(&child, pc, false, chain);
          return true;
        }
        break;
      case DW_TAG_namespace:
      case DW_TAG_class_type:
      case DW_TAG_structure_type:
      case DW_TAG_union_type:
        look_inside = true;
        break;
      default:
        break;
    }
    if (look_inside && Descend(&child, pc, thorough, chain)) return true;
  } while (dwarf_siblingof(&child, &child) == 0);
  return false;
}

// One debug-information session over this process's loaded files.
class Session {
 public:
  Session() : dwfl_(image_.ok() ? dwfl_begin(&kCallbacks) : nullptr) {
    if (dwfl_ == nullptr) return;
    dwfl_report_begin(dwfl_);
    if (dwfl_linux_proc_report(dwfl_, getpid()) != 0) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
      return;
    }
    dwfl_report_end(dwfl_, nullptr, nullptr);
    main_ = dwfl_addrmodule(dwfl_, reinterpret_cast<Dwarf_Addr>(&Demangle));
  }
  ~Session() {
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Whether the program's file could be mapped and its loaded files reported: a session that
  // could not is of no use.
  bool ok() const { return dwfl_ != nullptr; }

  // Appends the frames of code address pc: the functions expanded inline there, innermost
  // first, then the function that holds the code.
  void Append(Dwarf_Addr pc, std::vector<Frame>* out) {
    current_image = &image_;
    AppendFrames(pc, out);
    current_image = nullptr;
  }

 private:
  void AppendFrames(Dwarf_Addr pc, std::vector<Frame>* out) {
    Dwfl_Module* mod = dwfl_ != nullptr ? dwfl_addrmodule(dwfl_, pc) : nullptr;
    if (mod == nullptr || mod != main_) {
      // A system library (the C and C++ runtimes, libcurl...): no report lists its frames,
      // so neither its debug information nor its symbol table is read.
      out->push_back(Frame{});
      return;
    }
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = dwfl_module_addrdie(mod, pc, &bias);
    std::vector<Dwarf_Die> chain;
    if (cu != nullptr && !Descend(cu, pc - bias, false, &chain)) {
      Descend(cu, pc - bias, true, &chain);
    }
    const std::size_t before = out->size();
    AppendChain(mod, cu, pc, chain, out);
    if (out->size() == before) AppendSymbol(mod, pc, out);
  }

  void AppendChain(Dwfl_Module* mod, Dwarf_Die* cu, Dwarf_Addr pc, std::vector<Dwarf_Die>& chain,
                   std::vector<Frame>* out) {
    Frame at{"?", 0, ""};
    if (Dwfl_Line* line = dwfl_module_getsrc(mod, pc)) {
      int lineno = 0;
      const char* file = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr);
      if (file != nullptr) at.file = file;
      at.line = lineno;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      const int tag = dwarf_tag(&*it);
      if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) continue;
      at.function = QualifiedName(&*it);
      if (at.function.empty()) at.function = SymbolName(mod, pc);
      out->push_back(at);
      // The next frame out stands where this one was expanded.
      at.file = SourceFile(cu, UnsignedAttr(&*it, DW_AT_call_file));
      at.line = static_cast<int>(UnsignedAttr(&*it, DW_AT_call_line));
    }
  }

  // A frame of the program without debug information: named from the symbol table.
  void AppendSymbol(Dwfl_Module* mod, Dwarf_Addr pc, std::vector<Frame>* out) {
    out->push_back(Frame{"?", 0, SymbolName(mod, pc)});
  }

  static std::string SymbolName(Dwfl_Module* mod, Dwarf_Addr pc) {
    return ShortFunctionName(Demangle(dwfl_module_addrname(mod, pc)));
  }

  ProgramImage image_;  // made before dwfl_ and let go after it
  Dwfl* dwfl_;
  Dwfl_Module* main_ = nullptr;
};

// The frames of each cached return address, in storage of fixed size: a table of addresses
// (open addressing, at most half full), the frames' records and their texts. Not thread-safe.
class FrameCache {
 public:
  FrameCache() : slots_(kSlots) {
    frames_.reserve(kStoredFrames);
    text_.reserve(kTextBytes);
  }
  FrameCache(const FrameCache&) = delete;
  FrameCache& operator=(const FrameCache&) = delete;

  // Appends the frames of pc to out; false when pc is not held.
  bool Find(std::uintptr_t pc, std::vector<Frame>* out) const {
    const Slot* slot = Lookup(pc);
    if (slot->pc != pc) return false;
    const std::string_view text(text_);
    for (std::uint32_t k = slot->first; k < slot->first + slot->count; ++k) {
      const Stored& f = frames_[k];
      out->push_back(Frame{std::string(text.substr(f.text, f.file_size)), f.line,
                           std::string(text.substr(f.text + f.file_size, f.function_size))});
    }
    return true;
  }

  // Keeps the frames of pc, which is not held yet. Starts over empty when they do not fit.
  void Insert(std::uintptr_t pc, std::span<const Frame> frames) {
    std::size_t bytes = 0;
    for (const Frame& f : frames) bytes += f.file.size() + f.function.size();
    if (pc == 0 || frames.size() > kStoredFrames || bytes > kTextBytes) return;
    if (held_ == kSymbolizeCacheAddresses || frames_.size() + frames.size() > kStoredFrames ||
        text_.size() + bytes > kTextBytes) {
      Clear();
    }
    Slot* slot = Lookup(pc);
    *slot = Slot{pc, static_cast<std::uint32_t>(frames_.size()),
                 static_cast<std::uint32_t>(frames.size())};
    ++held_;
    for (const Frame& f : frames) {
      frames_.push_back(Stored{static_cast<std::uint32_t>(text_.size()),
                               static_cast<std::uint32_t>(f.file.size()),
                               static_cast<std::uint32_t>(f.function.size()), f.line});
      text_.append(f.file);
      text_.append(f.function);
    }
  }

 private:
  static constexpr std::size_t kSlots = 2 * kSymbolizeCacheAddresses;  // a power of two
  static constexpr std::size_t kStoredFrames = 8 * kSymbolizeCacheAddresses;
  static constexpr std::size_t kTextBytes = 256 * kSymbolizeCacheAddresses;

  struct Slot {
    std::uintptr_t pc = 0;  // 0: free
    std::uint32_t first = 0, count = 0;
  };
  struct Stored {
    std::uint32_t text, file_size, function_size;  // the file, then the function, in text_
    int line;
  };

  // The slot that holds pc, or the free slot where it would go.
  const Slot* Lookup(std::uintptr_t pc) const {
    std::size_t i = static_cast<std::size_t>((pc * 0x9e3779b97f4a7c15ull) >> 32);
    for (;; ++i) {
      const Slot& slot = slots_[i & (kSlots - 1)];
      if (slot.pc == pc || slot.pc == 0) return &slot;
    }
  }
  Slot* Lookup(std::uintptr_t pc) {
    return const_cast<Slot*>(static_cast<const FrameCache*>(this)->Lookup(pc));
  }

  // Keeps the storage taken: it is used again as it is.
  void Clear() {
    std::fill(slots_.begin(), slots_.end(), Slot{});
    frames_.clear();
    text_.clear();
    held_ = 0;
  }

  std::vector<Slot> slots_;
  std::vector<Stored> frames_;
  std::string text_;
  std::size_t held_ = 0;  // addresses in slots_
};

// libdw ends the whole process when one of its own allocations fails (it prints "libdw: Cannot
// allocate memory" and exits), so debug information is read only with room held for it beside
// the program's file, which the session holds mapped already; short of it, the frames of unseen
// addresses are left out, as any others that cannot be read. The room is a mapping that is never
// touched: the kernel refuses it under an address-space limit or strict overcommit as it would
// refuse malloc, and while it is held no other thread can take that room. It is given back
// right before each lookup and taken again right after, so that a lookup starts with all of it
// free; one that cannot be taken again ends the reading for the report. What libdw allocates
// for a lookup is well under a MiB, the first one's a few MiB; the rest is margin for threads
// allocating during the lookup.
constexpr std::size_t kDebugInfoHeadroom = 8 << 20;

class DebugInfoRoom {
 public:
  // Whether the room is held, taken now if it was not.
  bool Take() {
    if (room_ == nullptr) {
      void* room = mmap(nullptr, kDebugInfoHeadroom, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (room != MAP_FAILED) room_ = room;
    }
    return room_ != nullptr;
  }
  void GiveBack() {
    if (room_ != nullptr) munmap(std::exchange(room_, nullptr), kDebugInfoHeadroom);
  }

 private:
  void* room_ = nullptr;
};

class Symbolizer {
 public:
  // Appends the frames of trace to frames, as many as can be read.
  void Frames(const StackTrace& trace, std::vector<Frame>& frames) {
    frames.reserve(trace.pcs().size() * 2);
    std::vector<Frame> found;
    std::unique_ptr<Session> idle;  // closed after the mutex is let go
    std::unique_lock<std::mutex> lock(mu_);
    if (!reaping_ && session_ != nullptr && Clock::now() >= last_lookup_ + kSymbolizeQuietPeriod) {
      idle = std::move(session_);
    }
    int headroom = -1;  // asked at the first unseen address: 1 yes, 0 no
    for (std::uintptr_t pc : trace.pcs()) {
      if (cache_.Find(pc, &frames)) continue;
      if (headroom < 0) {
        if (session_ == nullptr) {
          session_ = std::make_unique<Session>();
          opened_.notify_one();
        }
        // A session that could not map the program's file reads nothing.
        if (!session_->ok()) session_.reset();
        headroom = session_ != nullptr && room_.Take() ? 1 : 0;
      }
      if (headroom == 0) continue;
      found.clear();
      room_.GiveBack();
      // A return address points after the call; the call itself is one byte earlier.
      session_->Append(pc - 1, &found);
      if (!room_.Take()) headroom = 0;
      last_lookup_ = Clock::now();
      if (session_->ok()) cache_.Insert(pc, found);
      for (Frame& f : found) frames.push_back(std::move(f));
    }
    room_.GiveBack();
    lock.unlock();
    if (idle != nullptr) Release(std::move(idle));
  }

  Status StartReaper() {
    std::lock_guard<std::mutex> lock(mu_);
    if (reaping_) return {};
    Result<Worker> reaper =
        Worker::Start("symbolize", [this](std::stop_token stop) { Reap(stop); });
    if (!reaper.ok()) return Fail(reaper.error(), reaper.errnum());
    reaper_ = std::move(*reaper);
    reaping_ = true;
    return {};
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Reap(std::stop_token stop) {
    for (;;) {
      std::unique_ptr<Session> closing;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (!opened_.wait(lock, stop, [&] { return session_ != nullptr; })) return;
        const Clock::time_point quiet_at = last_lookup_ + kSymbolizeQuietPeriod;
        if (Clock::now() < quiet_at) {
          // Nothing but a stop request ends the wait early; the next turn decides again.
          opened_.wait_until(lock, stop, quiet_at, [] { return false; });
          if (stop.stop_requested()) return;
          continue;
        }
        closing = std::move(session_);
      }
      Release(std::move(closing));
    }
  }

  static void Release(std::unique_ptr<Session> session) {
    session.reset();
    // Hand the session's memory back to the system rather than keep it in the heap.
    malloc_trim(0);
  }

  std::mutex mu_;
  std::condition_variable_any opened_;  // notified when a session opens
  FrameCache cache_;                    // guarded by mu_
  DebugInfoRoom room_;                  // guarded by mu_; held only while a report reads
  std::unique_ptr<Session> session_;    // guarded by mu_; open while lookups keep coming
  Clock::time_point last_lookup_;       // guarded by mu_: the session's last use
  bool reaping_ = false;                // guarded by mu_: whether reaper_ runs
  Worker reaper_;                       // guarded by mu_; runs for the life of the process
};

// Never destroyed: the reaper runs up to the process's exit. Made on first use, so a failure to
// make it (no memory) is the caller's.
Symbolizer& TheSymbolizer() {
  static Symbolizer* const symbolizer = new Symbolizer;
  return *symbolizer;
}

}  // namespace

std::vector<Frame> Symbolize(const StackTrace& trace) {
  std::vector<Frame> frames;
  try {
    TheSymbolizer().Frames(trace, frames);
  } catch (...) {  // NOLINT: a report lists what could be read, whatever failed
  }
  return frames;
}

Status StartSymbolizeReaper() {
  try {
    return TheSymbolizer().StartReaper();
  } catch (const std::bad_alloc&) {
    return Fail("out of memory");
  }
}

}  // namespace platform
