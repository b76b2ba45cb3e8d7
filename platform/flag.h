#ifndef PLATFORM_FLAG_H_
#define PLATFORM_FLAG_H_

// Command-line options of the form -name value, -name=value and -name (booleans); "--name" is
// the same as "-name". Parsing stops at the first argument that is not an option, at "-" and
// after "--". The texts it prints follow the widely used conventions of small Unix tools:
//
//   flag provided but not defined: -x
//   Usage of revevaz:
//     -config string
//       	configuration file (default "/path")
//     -version
//       	show version information
//
// Not thread-safe; a FlagSet is made, filled and parsed by one thread.

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace platform {

class FlagSet {
 public:
  enum class Result {
    kOk,     // all options parsed; Args() holds the rest
    kHelp,   // -h or -help was given (and not defined): the usage went to the output
    kError,  // a bad option: the error line and the usage went to the output
  };

  // `program` is the name shown in "Usage of <program>:" (usually argv[0]).
  explicit FlagSet(std::string program);

  // Declare options. `target` receives the default now and the parsed value later; it must
  // outlive Parse. Names are unique and never begin with "-" or hold "=".
  void String(std::string name, std::string* target, std::string default_value, std::string usage);
  void Bool(std::string name, bool* target, bool default_value, std::string usage);

  // Where the usage and errors go; std::cerr unless set. `out` must outlive Parse.
  void SetOutput(std::ostream* out) { out_ = out; }

  // Parses the arguments that follow the program name.
  Result Parse(const std::vector<std::string>& args);

  // After kError: the error line, without its line end.
  const std::string& Error() const { return error_; }
  // The arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:" and the option list, as Parse prints it.
  std::string Usage() const;
  // The option list alone, one entry per option in name order.
  std::string Defaults() const;

  // The exit status a program gives for a parse result: 0, 0 or 2.
  static int ExitStatus(Result r) { return r == Result::kError ? 2 : 0; }

 private:
  struct Flag {
    bool is_bool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string default_text;
    std::string usage;
  };

  Result Fail(std::string message);
  // One option at the front of `args` from position *i; false when parsing is over.
  bool ParseOne(const std::vector<std::string>& args, std::size_t* i, Result* result);

  std::string program_;
  std::map<std::string, Flag> flags_;  // ordered by name, the order of the usage list
  std::ostream* out_;
  std::string error_;
  std::vector<std::string> rest_;
};

}  // namespace platform

#endif  // PLATFORM_FLAG_H_
