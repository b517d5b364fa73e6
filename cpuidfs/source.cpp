#include "source.h"

#include <cerrno>

#include "live.h"

std::optional<source> live_source()
{
	std::optional<live::cpu_list> possible =
	    live::read_cpu_list("possible");

	if (!possible || possible->ranges.empty())
		return std::nullopt;
	return source{possible->cpus(), std::nullopt};
}

source replay_source(replay::machine m)
{
	source s;

	for (const replay::processor &p : m.cpus)
		s.cpus.push_back(p.number);
	s.recorded = std::move(m);
	return s;
}

listing::listing(const source &s) : all(s.recorded.has_value())
{
	if (!all)
		online = live::read_cpu_list("online");
}

bool listing::has(unsigned cpu) const
{
	return all || (online && online->contains(cpu));
}

int open_error(const source &s, unsigned cpu)
{
	if (!s.recorded) {
		// Asked of the thread bound to the processor, when it could
		// be.  An online processor this process may not run on can't
		// be queried either: to a reader it is as good as absent.
		if (!live::is_online(cpu) || !live::pinned_to(cpu))
			return ENXIO;
		return 0;
	}
	switch (replay::find_cpu(*s.recorded, cpu)->fault.open) {
	case replay::open_fault::none:
		return 0;
	case replay::open_fault::no_cpu:
		return ENXIO;
	case replay::open_fault::no_cpuid:
		return EIO;
	case replay::open_fault::denied:
		return EACCES;
	}
	return EIO;
}

std::optional<replay::regs> reply_for(const source &s, unsigned cpu,
    std::uint32_t leaf, std::uint32_t subleaf, std::uint64_t reads_before)
{
	if (!s.recorded)
		return live::cpuid_on(cpu, leaf, subleaf);
	return replay::reply(
	    *replay::find_cpu(*s.recorded, cpu), leaf, subleaf, reads_before);
}
