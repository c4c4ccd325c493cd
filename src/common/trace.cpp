#include "common/trace.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "common/env.h"

namespace korvo {
namespace {

// Opened once, on the first step; -1 when the variable is unset or the file cannot be opened.
int trace_fd() {
  static const int fd = [] {
    const auto path = env_raw(startup_trace_variable);
    if (!path || path->empty()) return -1;
    return ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  }();
  return fd;
}

}  // namespace

bool startup_trace_on() { return trace_fd() >= 0; }

std::string trace_line(long long micros, std::string_view step) {
  std::string line = std::to_string(micros);
  line += ' ';
  for (char c : step) line += c == '\n' ? ' ' : c;
  line += '\n';
  return line;
}

void trace_step(std::string_view step) {
  const int fd = trace_fd();
  if (fd < 0) return;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::string line = trace_line(static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000, step);
  (void)!::write(fd, line.data(), line.size());
}

}  // namespace korvo
