#ifndef ZELK_ZELK_H_
#define ZELK_ZELK_H_

// The logging library: log calls (base.h), values (value.h), entries and the handler interface
// (item.h), rotating gzip log files (rotate.h, config.h) and the line writer (writer.h).

#include "zelk/base.h"
#include "zelk/config.h"
#include "zelk/item.h"
#include "zelk/rotate.h"
#include "zelk/value.h"
#include "zelk/writer.h"

#endif  // ZELK_ZELK_H_
