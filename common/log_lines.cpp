#include "common/log_lines.hpp"

#include <atomic>
#include <iostream>

namespace planeseg {

namespace {
// Read by workers while the caller may switch it: an atomic, never a lock.
std::atomic<bool> g_log_lines_enabled{true};
}  // namespace

void write_log_line(const std::string& line) {
  if (!g_log_lines_enabled.load(std::memory_order_relaxed)) return;
  std::cout << line << std::endl;
}

bool set_log_lines_enabled(bool enabled) { return g_log_lines_enabled.exchange(enabled); }

bool log_lines_enabled() { return g_log_lines_enabled.load(std::memory_order_relaxed); }

}  // namespace planeseg
