// What must hold for any input to the dump readers, accepted or refused.
// A broken invariant aborts, which libFuzzer reports as a crash.
#pragma once

#include <string_view>

enum class dump_format { aida, table, cpuid_raw, libcpuid };

// Parses input with parse() and with the format's own reader, and checks
// every result.
void check_input(std::string_view input, dump_format format);
