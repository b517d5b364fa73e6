// This machine's own processors: which ones exist, and CPUID run on one of
// them from the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "replay.h"

namespace live
{

// A kernel CPU list such as "0-3,8,10-11": ascending ranges, first to last.
class cpu_list
{
public:
	bool contains(unsigned cpu) const;
	// Every CPU of the list, ascending.
	std::vector<unsigned> cpus() const;

	std::vector<std::pair<unsigned, unsigned>> ranges;
};

// The list a text gives, or nothing when the text is not such a list.
std::optional<cpu_list> parse_cpu_list(std::string_view text);

// The list in /sys/devices/system/cpu/<name>: "possible" or "online".
std::optional<cpu_list> read_cpu_list(const char *name);

// One read of the online list.
bool is_online(unsigned cpu);

// The processors the calling thread may run on, ascending.
std::vector<unsigned> allowed_cpus();

// Binds the calling thread to cpu; false when it may not run there (a
// cpuset that leaves the processor out, or one that went offline).
bool pin_to(unsigned cpu);

// Whether the calling thread is bound to cpu, as far as it knows: nothing
// is asked of the kernel.
bool pinned_to(unsigned cpu);

// Lets the calling thread run on any of cpus, as allowed_cpus() gave them
// before it was bound; false when the kernel refuses them all.
bool unpin(const std::vector<unsigned> &cpus);

// The same for another thread, which may be waiting to run on a busy
// processor: moved at once.  That thread still takes itself for bound
// until it calls unpin itself.
bool unpin_thread(pid_t tid, const std::vector<unsigned> &cpus);

// Executes CPUID with EAX = leaf and ECX = subleaf, when the calling thread,
// bound to cpu, runs there.  Nothing when it does not: the kernel broke the
// binding (the processor went offline, a cpuset changed), which the thread
// then no longer takes for made.
std::optional<replay::regs> cpuid_on(
    unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf);

// The processor that thread tid ran on last, or -1 when it can't be told.
int cpu_of(pid_t tid);

// Gives the calling thread, at the ordinary policy, the shortest time slice
// the kernel takes, which the read_priority keeps.
void shorten_slice();

// The scheduling policy of a thread that serves processors' files.  Those run
// at SCHED_FIFO priority 1, so that a processor busy with other work answers at
// once, much as the kernel's driver interrupts it. The thread takes that policy
// for a read and keeps it while reads follow one another, so that the next is
// answered at once too, and leaves it before it answers anything else: a
// request that any user can make never runs at a real-time priority.  Where the
// policy can't be had (no CAP_SYS_NICE and a zero RLIMIT_RTPRIO), reads run at
// the ordinary one.
class read_priority
{
public:
	void for_read();
	void for_other();

private:
	enum { ordinary, real_time, refused } state = ordinary;
};

// Leaves a real-time policy that the calling thread was started with, for
// the ordinary one: reads take theirs as above.
void leave_real_time();

} // namespace live
