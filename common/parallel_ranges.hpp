// Splits an index range among a few threads for work whose items are independent, so the
// outcome is the same for any thread count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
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
  // Ranges whose helper could not be started (the system runs no more threads) are worked on
  // by the calling thread after its own.
  std::size_t started = 1;
  try {
    for (; started < threads; ++started) {
      const std::size_t t = started;
      try {
        helpers.emplace_back([&, t] {
          try {
            work(std::min(count, t * share), std::min(count, (t + 1) * share));
          } catch (...) {
            keep(std::current_exception());
          }
        });
      } catch (const std::system_error&) {
        break;
      }
    }
    work(std::size_t{0}, std::min(count, share));
    for (std::size_t t = started; t < threads; ++t) work(std::min(count, t * share), std::min(count, (t + 1) * share));
  } catch (...) {
    keep(std::current_exception());
  }
  for (auto& h : helpers) h.join();
  if (error) std::rethrow_exception(error);
}

/// Sorts [first, last) by before (a strict total order): pieces sorted side by side on up to
/// threads threads (none smaller than min_per_thread), then merged. A sequence sorted by a total
/// order is unique, so the outcome is the same for any thread count.
template <class Iterator, class Before>
void parallel_sort(Iterator first, Iterator last, std::size_t threads, Before before,
                   std::size_t min_per_thread = 100000) {
  const std::size_t count = static_cast<std::size_t>(last - first);
  threads = std::min(std::max<std::size_t>(threads, 1),
                     std::max<std::size_t>(1, count / std::max<std::size_t>(min_per_thread, 1)));
  if (threads <= 1) {
    std::sort(first, last, before);
    return;
  }
  const std::size_t share = (count + threads - 1) / threads;
  parallel_ranges(threads, threads, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t)
      std::sort(first + static_cast<std::ptrdiff_t>(std::min(count, t * share)),
                first + static_cast<std::ptrdiff_t>(std::min(count, (t + 1) * share)), before);
  });
  for (std::size_t merged = share; merged < count; merged += share)
    std::inplace_merge(first, first + static_cast<std::ptrdiff_t>(merged),
                       first + static_cast<std::ptrdiff_t>(std::min(count, merged + share)), before);
}

/// Sorts [first, last) by operator<, as above.
template <class Iterator>
void parallel_sort(Iterator first, Iterator last, std::size_t threads) {
  parallel_sort(first, last, threads, std::less<>());
}

/// A stable counting sort of the items [0, count) into buckets, on up to threads threads:
/// bucket_of(i) is item i's bucket (below buckets, or buckets and above for none), and
/// place(i, k) puts item i at position k. Items of a bucket keep their order. Returns where each
/// bucket starts, with the end of the last one appended.
template <class BucketOf, class Place>
std::vector<std::size_t> stable_buckets(std::size_t count, std::size_t buckets, std::size_t threads,
                                        const BucketOf& bucket_of, const Place& place) {
  const std::size_t ranges = std::max<std::size_t>(1, std::min<std::size_t>(threads, count / 50000));
  const std::size_t share = (count + ranges - 1) / ranges;
  // Per range, the count of each bucket, then where its next item goes.
  std::vector<std::size_t> next(ranges * buckets, 0);
  parallel_ranges(ranges, ranges, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r)
      for (std::size_t i = r * share; i < std::min(count, (r + 1) * share); ++i) {
        const std::size_t b = bucket_of(i);
        if (b < buckets) ++next[r * buckets + b];
      }
  });
  std::vector<std::size_t> starts(buckets + 1, 0);
  std::size_t at = 0;
  for (std::size_t b = 0; b < buckets; ++b) {
    starts[b] = at;
    for (std::size_t r = 0; r < ranges; ++r) {
      const std::size_t c = next[r * buckets + b];
      next[r * buckets + b] = at;
      at += c;
    }
  }
  starts[buckets] = at;
  parallel_ranges(ranges, ranges, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r)
      for (std::size_t i = r * share; i < std::min(count, (r + 1) * share); ++i) {
        const std::size_t b = bucket_of(i);
        if (b < buckets) place(i, next[r * buckets + b]++);
      }
  });
  return starts;
}

/// The number of hardware threads, at least 1.
inline std::size_t hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace planeseg
