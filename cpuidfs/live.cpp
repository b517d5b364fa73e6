#include "live.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <cpuid.h>
#include <sched.h>

namespace live
{

// The processor the serving thread is bound to, or -1 when not known to be
// bound: it starts unbound, whatever affinity it inherited.
static int bound_cpu = -1;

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

std::optional<std::vector<unsigned>> parse_cpu_list(std::string_view text)
{
	std::vector<unsigned> cpus;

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
		if (!cpus.empty() && first <= cpus.back())
			return std::nullopt;
		for (unsigned cpu = first; cpu <= last; cpu++)
			cpus.push_back(cpu);
		if (!text.empty()) {
			if (text.front() != ',' || text.size() == 1)
				return std::nullopt;
			text.remove_prefix(1);
		}
	}
	return cpus;
}

std::optional<std::vector<unsigned>> read_cpu_list(const char *name)
{
	std::ifstream in(std::string("/sys/devices/system/cpu/") + name);
	std::ostringstream text;

	if (!(text << in.rdbuf()))
		return std::nullopt;
	return parse_cpu_list(text.str());
}

bool is_online(unsigned cpu)
{
	std::optional<std::vector<unsigned>> online = read_cpu_list("online");

	return online &&
	       std::binary_search(online->begin(), online->end(), cpu);
}

bool pin_to(unsigned cpu)
{
	struct cpu_set_free {
		void operator()(cpu_set_t *set) const { CPU_FREE(set); }
	};

	if (bound_cpu == static_cast<int>(cpu))
		return true;
	bound_cpu = -1;
	std::unique_ptr<cpu_set_t, cpu_set_free> set(CPU_ALLOC(cpu + 1));
	if (!set)
		return false;
	std::size_t size = CPU_ALLOC_SIZE(cpu + 1);
	CPU_ZERO_S(size, set.get());
	CPU_SET_S(cpu, size, set.get());
	if (sched_setaffinity(0, size, set.get()) != 0)
		return false;
	bound_cpu = static_cast<int>(cpu);
	return true;
}

std::optional<replay::regs> cpuid_on(
    unsigned cpu, std::uint32_t leaf, std::uint32_t subleaf)
{
	// The binding holds unless the kernel broke it (the processor went
	// offline, a cpuset changed): then bind again, and give up if the
	// thread still does not stay there.
	for (int attempt = 0; attempt < 3; attempt++) {
		replay::regs r;
		if (!pin_to(cpu))
			return std::nullopt;
		int before = sched_getcpu();
		__cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
		if (before == static_cast<int>(cpu) &&
		    sched_getcpu() == static_cast<int>(cpu))
			return r;
		bound_cpu = -1;
	}
	return std::nullopt;
}

} // namespace live
