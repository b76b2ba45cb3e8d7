#include "platform/yaml.h"

#include <yaml-cpp/yaml.h>

#include "platform/fs.h"

namespace platform::yaml {

namespace {

const YAML::Node& NodeOf(const void* p) { return *static_cast<const YAML::Node*>(p); }

int LineOf(const YAML::Node& n) { return n.Mark().line + 1; }

bool IsQuoted(const YAML::Node& n) { return n.Tag() == "!"; }

bool ParseInteger(const std::string& s, std::int64_t* out, bool* overflow) {
  *overflow = false;
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  if (s.size() - i > 2 && s[i] == '0') {
    char p = s[i + 1];
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
    if (base != 10) i += 2;
  }
  if (i >= s.size()) return false;
  // Magnitude up to 2^63 so that the most negative value fits.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    if (d >= base) return false;
    if (v > (kLimit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) {
      *overflow = true;
    } else {
      v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
  }
  if (*overflow || (!negative && v == kLimit)) return *overflow = true, false;
  *out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

bool ParseBool(const std::string& s, bool* out) {
  for (const char* t : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"}) {
    if (s == t) return *out = true, true;
  }
  for (const char* f : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"}) {
    if (s == f) return *out = false, true;
  }
  return false;
}

bool LooksFloat(const std::string& s) {
  if (s == ".inf" || s == "-.inf" || s == "+.inf" || s == ".nan" || s == ".Inf" || s == ".NaN") {
    return true;
  }
  bool digit = false, mark = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' || c == 'e' || c == 'E') {
      mark = true;
    } else if (!((c == '+' || c == '-') && (i == 0 || s[i - 1] == 'e' || s[i - 1] == 'E'))) {
      return false;
    }
  }
  return digit && mark;
}

// The tag a value would carry in a YAML 1.2 core schema, as error texts show it.
std::string ShortTag(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "!!null";
    default:
      break;
  }
  const std::string& tag = n.Tag();
  if (tag.rfind("tag:yaml.org,2002:", 0) == 0) return "!!" + tag.substr(18);
  if (IsQuoted(n)) return "!!str";
  std::int64_t i;
  bool b, overflow;
  const std::string& s = n.Scalar();
  if (ParseInteger(s, &i, &overflow) || overflow) return "!!int";
  if (ParseBool(s, &b)) return "!!bool";
  if (LooksFloat(s)) return "!!float";
  return "!!str";
}

void Mismatch(std::vector<std::string>* errors, const YAML::Node& n, std::string_view into) {
  std::string msg = "line " + std::to_string(LineOf(n)) + ": cannot unmarshal " + ShortTag(n);
  if (n.IsScalar()) {
    std::string v = n.Scalar();
    // Settings may hold secrets; never echo more than a short head of a value.
    if (v.size() > 10) v = v.substr(0, 7) + "...";
    msg += " `" + v + "`";
  }
  msg += " into ";
  msg += into;
  errors->push_back(std::move(msg));
}

// The value under `key` in a mapping, or an undefined node. A repeated key: the last wins.
YAML::Node Lookup(const YAML::Node& map, std::string_view key) {
  YAML::Node found;
  bool have = false;
  for (const auto& kv : map) {
    if (kv.first.IsScalar() && kv.first.Scalar() == key) {
      found = kv.second;
      have = true;
    }
  }
  return have ? found : YAML::Node(YAML::NodeType::Undefined);
}

std::string JoinErrors(const std::vector<std::string>& errors) {
  std::string out = "yaml: unmarshal errors:";
  for (const auto& e : errors) out += "\n  " + e;
  return out;
}

}  // namespace

struct BinderAccess {
  static Binder Make(const YAML::Node* node, std::vector<std::string>* errors) {
    return Binder(node, errors);
  }
};

void Binder::Field(std::string_view key, std::string* v) {
  YAML::Node n = Lookup(NodeOf(node_), key);
  if (!n.IsDefined()) return;
  if (n.IsNull()) {
    v->clear();
  } else if (n.IsScalar()) {
    *v = n.Scalar();
  } else {
    Mismatch(errors_, n, "string");
  }
}

void Binder::Field(std::string_view key, std::int64_t* v) {
  YAML::Node n = Lookup(NodeOf(node_), key);
  if (!n.IsDefined()) return;
  if (n.IsNull()) {
    *v = 0;
    return;
  }
  std::int64_t i;
  bool overflow;
  if (n.IsScalar() && !IsQuoted(n) && ParseInteger(n.Scalar(), &i, &overflow)) {
    *v = i;
  } else {
    Mismatch(errors_, n, "int64");
  }
}

void Binder::Field(std::string_view key, bool* v) {
  YAML::Node n = Lookup(NodeOf(node_), key);
  if (!n.IsDefined()) return;
  if (n.IsNull()) {
    *v = false;
    return;
  }
  bool b;
  if (n.IsScalar() && !IsQuoted(n) && ParseBool(n.Scalar(), &b)) {
    *v = b;
  } else {
    Mismatch(errors_, n, "bool");
  }
}

void Binder::EnterRecord(std::string_view key, const std::function<void(Binder&)>& fields,
                         const std::function<void()>& reset) {
  YAML::Node n = Lookup(NodeOf(node_), key);
  if (!n.IsDefined()) return;
  if (n.IsNull()) {
    reset();
  } else if (n.IsMap()) {
    Binder child(&n, errors_);
    fields(child);
  } else {
    Mismatch(errors_, n, "a mapping");
  }
}

void Binder::EnterList(std::string_view key, const std::function<void(std::size_t)>& resize,
                       const std::function<void(std::size_t, Binder&)>& element) {
  YAML::Node n = Lookup(NodeOf(node_), key);
  if (!n.IsDefined()) return;
  if (n.IsNull()) {
    resize(0);
    return;
  }
  if (!n.IsSequence()) {
    Mismatch(errors_, n, "a list");
    return;
  }
  resize(n.size());
  for (std::size_t i = 0; i < n.size(); ++i) {
    YAML::Node e = n[i];
    if (e.IsNull()) continue;  // an empty entry stays as made
    if (!e.IsMap()) {
      Mismatch(errors_, e, "a mapping");
      continue;
    }
    Binder child(&e, errors_);
    element(i, child);
  }
}

Status Decode(std::string_view text, const Fields& fields) {
  std::vector<YAML::Node> docs;
  std::string syntax_error;
  // yaml-cpp reports malformed input by throwing; this is the one place it is turned into
  // an error text.
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    syntax_error = "yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
  }
  if (!syntax_error.empty()) return Fail(std::move(syntax_error));
  if (docs.empty()) return Fail("EOF");
  const YAML::Node& doc = docs.front();
  std::vector<std::string> errors;
  if (doc.IsMap()) {
    Binder b = BinderAccess::Make(&doc, &errors);
    fields(b);
  } else if (!doc.IsNull()) {
    Mismatch(&errors, doc, "a mapping");
  }
  if (!errors.empty()) return Fail(JoinErrors(errors));
  return {};
}

Status DecodeFile(const std::string& path, const Fields& fields) {
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) return Fail(text.error());
  return Decode(*text, fields);
}

}  // namespace platform::yaml
