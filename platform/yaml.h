#ifndef PLATFORM_YAML_H_
#define PLATFORM_YAML_H_

// Decoding of YAML settings into records by key. A record says which keys it takes with a
// fields function that binds each key to one of its members:
//
//   platform::yaml::Decode(text, [&](platform::yaml::Binder& b) {
//     b.Field("port", &s.port);
//     b.Record("logging", &s.logging, BindLogging);   // void BindLogging(Binder&, LogConfig&)
//     b.List("cameras", &s.cameras, BindCamera);       // void BindCamera(Binder&, Camera&)
//   });
//
// Rules: only the first document counts; a text without any document fails with "EOF"; keys a
// record does not bind are ignored, and a bound key that is absent leaves its member as it is.
// A null value ("key:", "~", "null") sets the member to its empty value (0, "", false, an empty
// list, a record made anew). A quoted scalar is always text. Integers are decimal, 0x hex,
// 0o octal or 0b binary, with an optional sign; booleans are true/false, yes/no, on/off (any
// case of the first letter, or all upper case). A value of the wrong kind leaves its member
// unchanged and is reported, all of them together, as
//   yaml: unmarshal errors:
//     line 3: cannot unmarshal !!str `abc` into int64
// with long values shortened. Syntax errors read "yaml: line 2: <what the parser says>".
// Error texts never carry more than the first characters of a value.
//
// The functions are thread-safe; a Binder is used by the one call that made it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace platform::yaml {

class Binder {
 public:
  void Field(std::string_view key, std::string* v);
  void Field(std::string_view key, std::int64_t* v);
  void Field(std::string_view key, bool* v);

  // A nested mapping decoded by `fields`, a callable void(Binder&, R&).
  template <class R, class Fn>
  void Record(std::string_view key, R* r, Fn&& fields) {
    EnterRecord(
        key, [&](Binder& b) { fields(b, *r); }, [&] { *r = R{}; });
  }

  // A sequence of mappings; the list is replaced by one element per entry, each made with
  // R{} and then decoded by `fields`, a callable void(Binder&, R&).
  template <class R, class Fn>
  void List(std::string_view key, std::vector<R>* list, Fn&& fields) {
    EnterList(
        key,
        [&](std::size_t n) {
          list->clear();
          list->resize(n);
        },
        [&](std::size_t i, Binder& b) { fields(b, (*list)[i]); });
  }

  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

 private:
  friend struct BinderAccess;
  // `node` is the mapping being bound (a yaml-cpp node behind an opaque pointer); errors are
  // appended to *errors.
  Binder(const void* node, std::vector<std::string>* errors) : node_(node), errors_(errors) {}

  void EnterRecord(std::string_view key, const std::function<void(Binder&)>& fields,
                   const std::function<void()>& reset);
  void EnterList(std::string_view key, const std::function<void(std::size_t)>& resize,
                 const std::function<void(std::size_t, Binder&)>& element);

  const void* node_;
  std::vector<std::string>* errors_;
};

using Fields = std::function<void(Binder&)>;

// Decodes the first YAML document of `text` with `fields`.
Status Decode(std::string_view text, const Fields& fields);

// Reads the file at `path` and decodes it like Decode. A file that cannot be opened or read
// gives "open <path>: <reason>" or "read <path>: <reason>".
Status DecodeFile(const std::string& path, const Fields& fields);

}  // namespace platform::yaml

#endif  // PLATFORM_YAML_H_
