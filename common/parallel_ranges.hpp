// Splits an index range among a few threads for work whose items are independent, so the
// outcome is the same for any thread count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace planeseg {

/// Calls work(begin, end) over consecutive ranges covering [0, count): on the calling thread
/// and up to threads - 1 helpers, but never with fewer than min_per_thread items per thread.
/// The first exception (of the caller's range or a helper's) is rethrown once all have joined.
template <class Work>
void parallel_ranges(std::size_t count, std::size_t threads, std::size_t min_per_thread, const Work& work) {
  threads = std::min(std::max<std::size_t>(threads, 1),
                     std::max<std::size_t>(1, count / std::max<std::size_t>(min_per_thread, 1)));
  if (threads <= 1) {
    work(std::size_t{0}, count);
    return;
  }
  const std::size_t share = (count + threads - 1) / threads;
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  std::exception_ptr error;
  std::mutex error_mutex;
  auto keep = [&](std::exception_ptr e) {
    std::lock_guard<std::mutex> lock(error_mutex);
    if (!error) error = e;
  };
  try {
    for (std::size_t t = 1; t < threads; ++t)
      helpers.emplace_back([&, t] {
        try {
          work(std::min(count, t * share), std::min(count, (t + 1) * share));
        } catch (...) {
          keep(std::current_exception());
        }
      });
    work(std::size_t{0}, std::min(count, share));
  } catch (...) {
    keep(std::current_exception());
  }
  for (auto& h : helpers) h.join();
  if (error) std::rethrow_exception(error);
}

/// The number of hardware threads, at least 1.
inline std::size_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace planeseg
