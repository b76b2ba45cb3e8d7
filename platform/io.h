#ifndef PLATFORM_IO_H_
#define PLATFORM_IO_H_

#include <cstddef>
#include <string_view>

namespace platform {

// A byte sink with one write operation. Implementations say whether they are thread-safe.
class Writer {
 public:
  virtual ~Writer() = default;
  // Takes the bytes and returns how many were accepted; a sink that cannot fail returns
  // bytes.size().
  virtual std::size_t Write(std::string_view bytes) = 0;
};

// The process's standard output and standard error as sinks. Each Write is one write(2)
// call (retried on short writes), so concurrent writes of one report are not interleaved
// by this layer. Thread-safe; the objects live for the whole process.
Writer& Stdout();
Writer& Stderr();

}  // namespace platform

#endif  // PLATFORM_IO_H_
