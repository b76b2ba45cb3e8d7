#ifndef PLATFORM_SIGNALS_H_
#define PLATFORM_SIGNALS_H_

// Taking process signals on one thread: the signals are blocked in every thread (block them
// first thing in main, before any thread starts, so every later thread inherits the mask),
// and one thread waits for them with sigwait(2). A blocked signal stays pending until it is
// taken; more of the same kind meanwhile are merged into it.
//
// Thread-safe. Children started through platform/process get a clear mask and the default
// dispositions, whatever the station blocks.

#include <initializer_list>

namespace platform {

// Blocks sigs on the calling thread (and so on every thread it starts afterwards).
void BlockSignals(std::initializer_list<int> sigs);

// Waits until one of sigs (blocked beforehand) is pending, takes it and returns its number.
int WaitSignal(std::initializer_list<int> sigs);

}  // namespace platform

#endif  // PLATFORM_SIGNALS_H_
