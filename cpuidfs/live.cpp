#include "live.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include <cpuid.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace live
{

// The processor the calling thread is bound to, or -1 when not known to be
// bound: each thread starts unbound, whatever affinity it inherited.
static thread_local int bound_cpu = -1;

// Far above any kernel's processor count; it bounds what a list may expand to.
static constexpr unsigned max_cpus = 1 << 16;

static bool parse_number(std::string_view &s, unsigned &n)
{
	auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
	if (ec != std::errc() || end == s.data())
		return false;
	s.remove_prefix(end - s.data());
	return true;
}

bool cpu_list::contains(unsigned cpu) const
{
	auto it = std::upper_bound(ranges.begin(), ranges.end(), cpu,
	    [](unsigned c, const auto &r) { return c < r.first; });
	return it != ranges.begin() && cpu <= std::prev(it)->second;
}

std::vector<unsigned> cpu_list::cpus() const
{
	std::vector<unsigned> all;

	for (auto [first, last] : ranges)
		for (unsigned cpu = first; cpu <= last; cpu++)
			all.push_back(cpu);
	return all;
}

std::optional<cpu_list> parse_cpu_list(std::string_view text)
{
	cpu_list list;

	if (!text.empty() && text.back() == '\n')
		text.remove_suffix(1);
	while (!text.empty()) {
		unsigned first, last;
		if (!parse_number(text, first))
			return std::nullopt;
		last = first;
		if (!text.empty() && text.front() == '-') {
			text.remove_prefix(1);
			if (!parse_number(text, last) || last < first)
				return std::nullopt;
		}
		if (last >= max_cpus)
			return std::nullopt;
		if (!list.ranges.empty() && first <= list.ranges.back().second)
			return std::nullopt;
		list.ranges.emplace_back(first, last);
		if (!text.empty()) {
			if (text.front() != ',' || text.size() == 1)
				return std::nullopt;
			text.remove_prefix(1);
		}
	}
	return list;
}

std::optional<cpu_list> read_cpu_list(const char *name)
{
	std::ifstream in(std::string("/sys/devices/system/cpu/") + name);
	std::ostringstream text;

	if (!(text << in.rdbuf()))
		return std::nullopt;
	return parse_cpu_list(text.str());
}

bool is_online(unsigned cpu)
{
	std::optional<cpu_list> online = read_cpu_list("online");

	return online && online->contains(cpu);
}

struct cpu_set_free {
	void operator()(cpu_set_t *set) const { CPU_FREE(set); }
};

std::vector<unsigned> allowed_cpus()
{
	std::unique_ptr<cpu_set_t, cpu_set_free> set(CPU_ALLOC(max_cpus));
	std::size_t size = CPU_ALLOC_SIZE(max_cpus);
	std::vector<unsigned> cpus;

	if (!set || sched_getaffinity(0, size, set.get()) != 0)
		return cpus;
	for (unsigned cpu = 0; cpu < max_cpus; cpu++)
		if (CPU_ISSET_S(cpu, size, set.get()))
			cpus.push_back(cpu);
	return cpus;
}

// Sets the affinity of thread tid (0: the calling one) to cpus, ascending.
static bool set_affinity(pid_t tid, const std::vector<unsigned> &cpus)
{
	if (cpus.empty())
		return false;
	unsigned top = cpus.back();
	std::unique_ptr<cpu_set_t, cpu_set_free> set(CPU_ALLOC(top + 1));
	if (!set)
		return false;
	std::size_t size = CPU_ALLOC_SIZE(top + 1);
	CPU_ZERO_S(size, set.get());
	for (unsigned cpu : cpus)
		CPU_SET_S(cpu, size, set.get());
	return sched_setaffinity(tid, size, set.get()) == 0;
}

bool pin_to(unsigned cpu)
{
	if (bound_cpu == static_cast<int>(cpu))
		return true;
	bound_cpu = -1;
	if (!set_affinity(0, {cpu}))
		return false;
	bound_cpu = static_cast<int>(cpu);
	return true;
}

bool pinned_to(unsigned cpu)
{
	return bound_cpu == static_cast<int>(cpu);
}

bool unpin(const std::vector<unsigned> &cpus)
{
	bound_cpu = -1;
	return set_affinity(0, cpus);
}

bool unpin_thread(pid_t tid, const std::vector<unsigned> &cpus)
{
	return set_affinity(tid, cpus);
}

std::optional<replay::regs> cpuid_on(
    unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf)
{
	replay::regs r;

	if (!pinned_to(cpu))
		return std::nullopt;
	int before = sched_getcpu();
	__cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
	if (before == static_cast<int>(cpu) &&
	    sched_getcpu() == static_cast<int>(cpu))
		return r;
	bound_cpu = -1;
	return std::nullopt;
}

int cpu_of(pid_t tid)
{
	std::ifstream in("/proc/" + std::to_string(tid) + "/stat");
	std::string text;

	if (!std::getline(in, text))
		return -1;
	// The name, in parentheses, may hold spaces; the processor is the
	// 37th field after it, the 39th of all.
	std::size_t at = text.rfind(')');
	if (at == std::string::npos)
		return -1;
	std::istringstream fields(text.substr(at + 1));
	std::string field;
	for (int i = 0; i < 36 && fields >> field; i++)
		;
	int cpu = -1;
	if (!(fields >> cpu))
		return -1;
	return cpu;
}

// The scheduling attributes in their first layout, that of sched_setattr(2),
// which the C library of this system has no call for.
struct sched_attr_v0 {
	std::uint32_t size;
	std::uint32_t sched_policy;
	std::uint64_t sched_flags;
	std::int32_t sched_nice;
	std::uint32_t sched_priority;
	std::uint64_t sched_runtime; // for the ordinary policies, the slice
	std::uint64_t sched_deadline;
	std::uint64_t sched_period;
};

static constexpr std::uint64_t reset_on_fork = 0x01; // SCHED_FLAG_...

// The least slice the kernel takes, in ns, and the one this thread has.
static constexpr std::uint64_t short_slice = 100000;
static thread_local std::uint64_t own_slice = 0;

// Sets the calling thread's policy, keeping its slice at the ordinary one.
static bool set_policy(int policy, int priority)
{
	sched_attr_v0 attr = {};

	attr.size = sizeof(attr);
	attr.sched_policy = static_cast<std::uint32_t>(policy);
	attr.sched_flags = reset_on_fork;
	attr.sched_priority = static_cast<std::uint32_t>(priority);
	if (policy == SCHED_OTHER)
		attr.sched_runtime = own_slice;
	return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

// Behind a busy processor's own work, the scheduler lets a thread that
// wakes there wait until a time slice of its own, weighed against theirs,
// falls due, which behind spinners at nice -20 keeps every open waiting
// long.  The shortest slice (which Linux takes from 6.12 on, and ignores
// before) brings its turn sooner without giving it more of the processor.
void shorten_slice()
{
	own_slice = short_slice;
	if (!set_policy(SCHED_OTHER, 0))
		own_slice = 0;
}

void read_priority::for_read()
{
	if (state != ordinary)
		return;
	// Without CAP_SYS_NICE, RLIMIT_RTPRIO allows the policy but not
	// clearing SCHED_RESET_ON_FORK once set: it stays set throughout.
	state = set_policy(SCHED_FIFO, 1) ? real_time : refused;
}

void read_priority::for_other()
{
	if (state != real_time)
		return;
	if (set_policy(SCHED_OTHER, 0))
		state = ordinary;
}

void leave_real_time()
{
	int policy = sched_getscheduler(0);
	int base = policy & ~SCHED_RESET_ON_FORK;
	sched_param p = {};

	// The flag stays as it was: clearing it takes CAP_SYS_NICE.
	if (policy >= 0 && (base == SCHED_FIFO || base == SCHED_RR))
		sched_setscheduler(
		    0, SCHED_OTHER | (policy & SCHED_RESET_ON_FORK), &p);
}

} // namespace live
