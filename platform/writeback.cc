#include "platform/writeback.h"

#include <fcntl.h>

namespace platform {

void StartWriteback(const File& f, std::int64_t offset, std::int64_t length) {
  (void)sync_file_range(f.fd(), offset, length, SYNC_FILE_RANGE_WRITE);
}

}  // namespace platform
