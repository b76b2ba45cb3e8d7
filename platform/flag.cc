/*
 * Implements FlagSet. String and Bool store each option's target, default text and help in a
 * name-ordered map, and set the target to its default at once. Parse runs ParseOne until it
 * returns false, then keeps the unparsed rest only on success. Errors and -h/-help print through
 * out_, where Fail writes the message followed by Usage.
 */
#include "platform/flag.h"

#include <cstdio>
#include <iostream>
#include <utility>

namespace platform {

namespace {

// Double-quoted with the usual backslash escapes; bytes of 0x80 and up pass unchanged so that
// UTF-8 text stays readable.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other control bytes and DEL become \xNN escapes: byte 1 gives \x01, which is five bytes
        // with the NUL, so buf[8] is enough.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

bool ParseBool(const std::string& s, bool* v) {
  // Only these six spellings of each value are accepted; "yes" or "maybe" fail to parse.
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return *v = true, true;
  }
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return *v = false, true;
  }
  return false;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)), out_(&std::cerr) {}

void FlagSet::String(std::string name, std::string* target, std::string default_value,
                     std::string usage) {
  *target = default_value;
  Flag f;
  f.str = target;
  f.default_text = std::move(default_value);
  f.usage = std::move(usage);
  // Declaring a name again replaces the earlier entry, since operator[] overwrites it.
  flags_[std::move(name)] = std::move(f);
}

void FlagSet::Bool(std::string name, bool* target, bool default_value, std::string usage) {
  *target = default_value;
  Flag f;
  f.is_bool = true;
  f.boolean = target;
  f.default_text = default_value ? "true" : "false";
  f.usage = std::move(usage);
  flags_[std::move(name)] = std::move(f);
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    // A one-letter boolean keeps its help on the same line; everything else goes below,
    // indented so that both 4- and 8-column tab stops line up.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Each newline in the help starts a new indented line, as the two-line "-on" entry in the
    // tests shows.
    for (char c : f.usage) {
      line += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    }
    // A false boolean default and an empty string default are left out. A string default is
    // quoted, as in (default "/path").
    if (f.is_bool) {
      if (f.default_text != "false") line += " (default " + f.default_text + ")";
    } else if (!f.default_text.empty()) {
      line += " (default " + Quote(f.default_text) + ")";
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::Usage() const { return "Usage of " + program_ + ":\n" + Defaults(); }

FlagSet::Result FlagSet::Fail(std::string message) {
  error_ = std::move(message);
  *out_ << error_ << "\n" << Usage();
  // The flush makes the error and usage appear before the caller exits with status 2.
  out_->flush();
  return Result::kError;
}

bool FlagSet::ParseOne(const std::vector<std::string>& args, std::size_t* i, Result* result) {
  const std::string& s = args[*i];
  // A lone "-" or any word not starting with "-" ends parsing without being consumed, so it stays
  // in Args().
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options and is consumed
      ++*i;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // "---config" and "-=x" land here: once the minuses are stripped, the name starts with "-" or
  // "=".
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *result = Fail("bad flag syntax: " + s);
    return false;
  }
  // The option word is consumed now, so a following word is read as this option's value.
  ++*i;
  bool has_value = false;
  std::string value;
  // Only the first "=" splits, so "--config=a=b" sets config to "a=b".
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // help and h are built in only while undeclared; a declared -h is parsed as an ordinary
    // option.
    if (name == "help" || name == "h") {
      *out_ << Usage();
      out_->flush();
      *result = Result::kHelp;
      return false;
    }
    *result = Fail("flag provided but not defined: -" + name);
    return false;
  }
  Flag& f = it->second;
  if (f.is_bool) {
    // A bare boolean means true, and a following word is never taken as its value.
    bool v = true;
    if (has_value && !ParseBool(value, &v)) {
      *result = Fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      return false;
    }
    *f.boolean = v;
    return true;
  }
  if (!has_value) {
    if (*i >= args.size()) {
      *result = Fail("flag needs an argument: -" + name);
      return false;
    }
    // The next word is taken as the value whatever it looks like, even "-version".
    value = args[(*i)++];
  }
  *f.str = value;
  return true;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  error_.clear();
  rest_.clear();
  Result result = Result::kOk;
  std::size_t i = 0;
  // ParseOne returns false at a non-option, after "--", on help or on error; result tells which.
  // The loop condition also stops at the end of the arguments.
  while (i < args.size() && ParseOne(args, &i, &result)) {
  }
  // On help or error rest_ stays empty, since it was cleared above.
  if (result == Result::kOk)
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

}  // namespace platform
