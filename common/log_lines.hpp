// The modules' own log lines ("[tessel] Stage 1/6: ...") on the process's standard output,
// and the switch that silences them. One switch per loaded module, on by default.
#pragma once

#include <string>

namespace planeseg {

/// Writes line and a newline to standard output and flushes, unless lines are switched off.
void write_log_line(const std::string& line);

/// Turns the log lines on or off from now on (also for a call already running); returns
/// whether they were on before.
bool set_log_lines_enabled(bool enabled);

bool log_lines_enabled();

}  // namespace planeseg
