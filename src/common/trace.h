// An opt-in record of when the steps of start-up happen, for the start-up benchmark. With
// KORVO_STARTUP_TRACE naming a file, each step appends one line to it: the monotonic clock in
// microseconds, a space, the step's name. Unset or empty, nothing is opened or written.
#pragma once

#include <string>
#include <string_view>

namespace korvo {

inline constexpr std::string_view startup_trace_variable = "KORVO_STARTUP_TRACE";

// True when steps are being recorded (the file named by the variable could be opened).
bool startup_trace_on();
// Appends the step, in one write so that lines from different threads never interleave.
void trace_step(std::string_view step);
// The line trace_step writes for `step` at `micros` on the monotonic clock.
std::string trace_line(long long micros, std::string_view step);

}  // namespace korvo
