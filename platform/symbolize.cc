// Symbolize over elfutils' libdw: the program's own DWARF data gives, for each address, the
// function it lies in and every function expanded inline at that point, each with the source
// position of its call. Names are built from the DWARF scope tree (namespaces, classes, the
// function a lambda lives in), because the compiler records a linkage name only for functions
// of external linkage: everything instantiated with a lambda or living in an anonymous
// namespace would otherwise lose its qualification once inlined.
//
// Each call opens the debug information afresh and releases all of it before returning, so a
// report costs a bounded amount of work and leaves no tables of the whole binary behind in a
// long-running process. Calls share nothing and may run on several threads at once.

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stacktrace.h"

namespace platform {
namespace {

// Only the files themselves are read: no search of debug directories or debug servers, which
// would make a report wait on the network or on other packages being installed.
int NoSeparateDebugInfo(Dwfl_Module*, void**, const char*, Dwarf_Addr, const char*, const char*,
                        GElf_Word, char**) {
  return -1;
}

char* kNoDebugPath = nullptr;
const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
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

// The frames found while a session is open, kept in storage taken before it opens: nothing
// allocated during the session outlives it, so the heap it grew can be handed back whole.
class Collected {
 public:
  explicit Collected(std::size_t pcs) {
    text_.reserve(64 * 1024);
    spans_.reserve(pcs * 8 + 8);
  }
  void Add(std::string_view file, int line, std::string_view function) {
    spans_.push_back(Span{text_.size(), file.size(), function.size(), line});
    text_.append(file);
    text_.append(function);
  }
  std::size_t size() const { return spans_.size(); }
  std::vector<Frame> Frames() const {
    std::vector<Frame> frames;
    frames.reserve(spans_.size());
    for (const Span& s : spans_) {
      const std::string_view at = std::string_view(text_).substr(s.start);
      frames.push_back(Frame{std::string(at.substr(0, s.file_size)), s.line,
                             std::string(at.substr(s.file_size, s.function_size))});
    }
    return frames;
  }

 private:
  struct Span {
    std::size_t start, file_size, function_size;
    int line;
  };
  std::string text_;
  std::vector<Span> spans_;
};

// One debug-information session over this process's loaded files.
class Session {
 public:
  Session() : dwfl_(dwfl_begin(&kCallbacks)) {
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

  // Appends the frames of code address pc: the functions expanded inline there, innermost
  // first, then the function that holds the code.
  void Append(Dwarf_Addr pc, Collected* out) {
    Dwfl_Module* mod = dwfl_ != nullptr ? dwfl_addrmodule(dwfl_, pc) : nullptr;
    if (mod == nullptr || mod != main_) {
      // A system library (the C and C++ runtimes, libcurl...): no report lists its frames,
      // so neither its debug information nor its symbol table is read.
      out->Add("", 0, "");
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

 private:
  void AppendChain(Dwfl_Module* mod, Dwarf_Die* cu, Dwarf_Addr pc,
                   std::vector<Dwarf_Die>& chain, Collected* out) {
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
      out->Add(at.file, at.line, at.function);
      // The next frame out stands where this one was expanded.
      at.file = SourceFile(cu, UnsignedAttr(&*it, DW_AT_call_file));
      at.line = static_cast<int>(UnsignedAttr(&*it, DW_AT_call_line));
    }
  }

  // A frame of the program without debug information: named from the symbol table.
  void AppendSymbol(Dwfl_Module* mod, Dwarf_Addr pc, Collected* out) {
    out->Add("?", 0, SymbolName(mod, pc));
  }

  static std::string SymbolName(Dwfl_Module* mod, Dwarf_Addr pc) {
    return ShortFunctionName(Demangle(dwfl_module_addrname(mod, pc)));
  }

  Dwfl* dwfl_;
  Dwfl_Module* main_ = nullptr;
};

}  // namespace

std::vector<Frame> Symbolize(const StackTrace& trace) {
  Collected collected(trace.pcs().size());
  {
    Session session;
    // A return address points after the call; the call itself is one byte earlier.
    for (std::uintptr_t pc : trace.pcs()) session.Append(pc - 1, &collected);
  }
  // Hand the session's memory back to the system rather than keep it in the heap.
  malloc_trim(0);
  return collected.Frames();
}

}  // namespace platform
