// Runs the real tolvi main against a device double, in a child process so
// that its exits, statics and standard streams are its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "device_double.h"

namespace device_double
{

// Where the child's standard output goes: a file, /dev/full, nowhere (fd 1
// closed), or a pipe nobody reads (with SIGPIPE at its default, or ignored
// as some parents leave it).
enum class output { file, full, closed, broken_pipe, broken_pipe_ignored };

struct run_result {
	std::string out, err;
	int status = -1; // exit status, or -1 when killed
	int signal = 0;  // the signal that killed it
	std::uint64_t reads = 0;
	std::vector<query> queries; // the first ones, up to the log's capacity
};

run_result run_tolvi(const answers &replies,
    const std::vector<std::string> &args, output out = output::file);

// A dump given as text, parsed or failed with the parser's reason.
replay::machine dump(std::string_view text);

} // namespace device_double
