// This machine's own processors: which ones exist, and CPUID run on one of
// them from the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "replay.h"

namespace live
{

// The CPU numbers of a kernel CPU list such as "0-3,8,10-11", ascending, or
// nothing when the text is not such a list.
std::optional<std::vector<unsigned>> parse_cpu_list(std::string_view text);

// The list in /sys/devices/system/cpu/<name>: "possible" or "online".
std::optional<std::vector<unsigned>> read_cpu_list(const char *name);

bool is_online(unsigned cpu);

// Binds the calling thread to cpu; false when it may not run there (a
// cpuset that leaves the processor out, or one that went offline).
bool pin_to(unsigned cpu);

// Executes CPUID with EAX = leaf and ECX = subleaf on cpu.  The calling
// thread is left bound to cpu, so the next query for it costs no system call.
std::optional<replay::regs> cpuid_on(
    unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf);

} // namespace live
