#include "zelk/base.h"

#include <re2/re2.h>

#include <atomic>
#include <string>
#include <variant>

#include "platform/io.h"
#include "zelk/internal.h"

namespace zelk {
namespace internal {

std::atomic<bool> g_debug{false};
std::atomic<uint8_t> g_trace_level{0};

namespace {

std::atomic<Handler*> g_handler{nullptr};

const RE2& PlaceholderPattern() {
  static const RE2* const pattern = new RE2("\\{\\{(\\w+)\\}\\}");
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
    *text = HexEncode(bytes->data);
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

void FillPlaceholders(std::string_view tmpl, std::string* mesg, Attrs* attrs) {
  re2::StringPiece input(tmpl.data(), tmpl.size());
  std::string key;
  std::string text;
  while (RE2::FindAndConsume(&input, PlaceholderPattern(), &key)) {
    const AttrValue* value = attrs->Find(key);
    if (value == nullptr || !FillText(*value, &text)) continue;
    ReplaceAll(mesg, "{{" + key + "}}", text);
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
  Attrs attrs = base ? *base : Attrs();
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

void Debug(bool on) { internal::g_debug.store(on, std::memory_order_relaxed); }

void Trace(uint8_t level) {
  internal::g_trace_level.store(level > 2 ? 2 : level, std::memory_order_relaxed);
}

}  // namespace zelk
