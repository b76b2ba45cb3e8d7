#include "zelk/base.h"

#include <re2/re2.h>

#include <array>
#include <atomic>
#include <string>
#include <variant>
#include <vector>

#include "platform/io.h"
#include "platform/strconv.h"
#include "platform/thread_owned.h"
#include "zelk/internal.h"

namespace zelk {
namespace internal {

std::atomic<bool> g_debug{false};
std::atomic<uint8_t> g_trace_level{0};

namespace {

std::atomic<Handler*> g_handler{nullptr};

const RE2& PlaceholderPattern() {
  static const RE2* const pattern = [] {
    auto* re = new RE2("\\{\\{(\\w+)\\}\\}");
    // An unanchored search compiles the pattern's reverse program at its first match, and RE2
    // cannot fail softly if memory runs out while it compiles: it is compiled here, with the
    // pattern.
    (void)re->ReverseProgramSize();
    return re;
  }();
  return *pattern;
}

void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t hit; (hit = s->find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(*s, at, hit - at);
    out.append(to);
  }
  if (at == 0) return;
  out.append(*s, at);
  *s = std::move(out);
}

// The text a placeholder takes from an attribute, or false when the attribute cannot fill one.
bool FillText(const AttrValue& value, std::string* text) {
  if (const auto* s = std::get_if<std::string>(&value.v)) {
    *text = *s;
  } else if (const auto* lines = std::get_if<std::vector<std::string>>(&value.v)) {
    text->clear();
    for (std::size_t i = 0; i < lines->size(); ++i) {
      if (i > 0) text->push_back('\n');
      text->append((*lines)[i]);
    }
  } else if (const auto* bytes = std::get_if<Bytes>(&value.v)) {
    *text = platform::EncodeHex(bytes->data);
  } else if (const auto* ref = std::get_if<Ref>(&value.v)) {
    // The entry is written before the call returns, so rendering the reference now shows the
    // same value it would show below the message.
    const AttrValue rendered = ptrToString(*ref);
    if (std::holds_alternative<Ref>(rendered.v)) return false;
    return FillText(rendered, text);
  } else {
    return false;
  }
  return true;
}

// The placeholders of a template in match order, each as written ("{{key}}"). Templates are
// mostly the program's own fixed texts, so each thread keeps the matches of the last few
// templates it saw and runs the pattern only on a new one; long templates (lines of a child
// process's output) are matched every time rather than kept.
class PlaceholderCache {
 public:
  const std::vector<std::string>& Matches(std::string_view tmpl) {
    for (const Slot& slot : slots_) {
      if (slot.used && slot.tmpl == tmpl) return slot.placeholders;
    }
    if (tmpl.size() > kMaxKept) {
      Match(tmpl, &scratch_);
      return scratch_;
    }
    Slot& slot = slots_[next_];
    next_ = (next_ + 1) % kSlots;
    slot.used = true;
    slot.tmpl.assign(tmpl);
    Match(tmpl, &slot.placeholders);
    return slot.placeholders;
  }

 private:
  static constexpr std::size_t kSlots = 16;
  static constexpr std::size_t kMaxKept = 512;

  struct Slot {
    bool used = false;
    std::string tmpl;
    std::vector<std::string> placeholders;
  };

  static void Match(std::string_view tmpl, std::vector<std::string>* out) {
    out->clear();
    re2::StringPiece input(tmpl.data(), tmpl.size());
    std::string key;
    while (RE2::FindAndConsume(&input, PlaceholderPattern(), &key)) {
      out->push_back("{{" + key + "}}");
    }
  }

  std::array<Slot, kSlots> slots_;
  std::size_t next_ = 0;              // the slot the next new template replaces
  std::vector<std::string> scratch_;  // matches of a template too long to keep
};

void FillPlaceholders(std::string_view tmpl, std::string* mesg, Attrs* attrs) {
  static platform::ThreadOwned<PlaceholderCache> caches;
  PlaceholderCache& cache = caches.Get();
  std::string text;
  for (const std::string& placeholder : cache.Matches(tmpl)) {
    const std::string_view key = std::string_view(placeholder).substr(2, placeholder.size() - 4);
    const AttrValue* value = attrs->Find(key);
    if (value == nullptr || !FillText(*value, &text)) continue;
    ReplaceAll(mesg, placeholder, text);
    attrs->Erase(key);
  }
}

// Kept out of line: the call trace skips this frame and its caller's, so the first frame listed
// is the log step itself.
[[gnu::noinline]] std::vector<std::string> trace(uint8_t level) {
  std::vector<std::string> frames = trisk::Trace();
  if (level < 2 && frames.size() > 1) frames.resize(1);
  return frames;
}

}  // namespace

bool DebugOn() { return g_debug.load(std::memory_order_relaxed); }

Handler* SetHandler(Handler* h) { return g_handler.exchange(h, std::memory_order_acq_rel); }

Attrs parse(const Attrs* base, std::span<const Value> args) {
  Attrs attrs;
  // Room for every pair and the "callstack" the log step may add, so the map grows once.
  attrs.reserve((base ? base->size() : 0) + args.size() / 2 + 1);
  if (base) {
    for (const auto& [key, value] : *base) attrs.Set(key, value);
  }
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const Value& key = args[i];
    if (key.kind() != Value::Kind::kText) {
      AttrValue bad{Opaque{}};
      if (key.kind() == Value::Kind::kRef) bad = AttrValue{key.ref()};
      if (key.kind() == Value::Kind::kBytes) bad = AttrValue{Bytes{std::string(key.text())}};
      attrs.Set("!BADKEY", std::move(bad));
      break;
    }
    attrs.Set(key.text(), stringify(args[i + 1]));
  }
  return attrs;
}

std::shared_ptr<const Attrs> FixedAttrs(std::span<const Value> args) {
  return std::make_shared<const Attrs>(parse(nullptr, args));
}

[[gnu::noinline]] void log(std::string_view tmpl, Attrs attrs) {
  LogItem item;
  item.When = std::chrono::system_clock::now();
  item.Mesg.assign(tmpl);
  if (tmpl.find("{{") != std::string_view::npos) FillPlaceholders(tmpl, &item.Mesg, &attrs);

  uint8_t level = g_trace_level.load(std::memory_order_relaxed);
  if (const AttrValue* t = attrs.Find("trace")) {
    if (const auto* s = std::get_if<std::string>(&t->v)) {
      if (*s == "0" || *s == "1" || *s == "2") level = static_cast<uint8_t>((*s)[0] - '0');
      attrs.Erase("trace");
    }
  }
  item.Attr = std::move(attrs);
  if (level > 0) item.Attr.Set("callstack", AttrValue{trace(level)});

  if (Handler* h = g_handler.load(std::memory_order_acquire)) {
    h->Emit(item);
  } else {
    (void)item.Flush(platform::Stderr());
  }
}

}  // namespace internal

void LogFunc::Call(std::string_view tmpl, std::span<const Value> args) const {
  internal::log(tmpl, internal::parse(fixed_.get(), args));
}

platform::Status PreparePatterns() {
  const RE2& re = internal::PlaceholderPattern();
  if (re.ok()) return platform::Status();
  return platform::Fail("re2: cannot compile " + re.pattern() + ": " + re.error());
}

void Debug(bool on) { internal::g_debug.store(on, std::memory_order_relaxed); }

void Trace(uint8_t level) {
  internal::g_trace_level.store(level > 2 ? 2 : level, std::memory_order_relaxed);
}

}  // namespace zelk
