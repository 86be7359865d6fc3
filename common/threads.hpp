// How many threads run the program's asynchronous run time.
#pragma once

#include <algorithm>
#include <thread>

namespace zx {

// One per core, at least two and at most eight. Viewers' frames, TLS writes and every
// other task share these threads, so with fewer than the cores a frame waits for a free
// thread while cores sit idle; past eight, a desktop program sharing the machine with
// the user's own work gains little more than wake-ups.
inline int runtime_thread_count() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores == 0 ? 2 : static_cast<int>(cores), 2, 8);
}

}  // namespace zx
