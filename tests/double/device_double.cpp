// cpuid() for the walk, answered by an in-memory processor.
#include "device_double.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace device_double
{

static answers installed;
static query_log *installed_log;

void install(answers replies, query_log *log)
{
	installed = std::move(replies);
	installed_log = log;
}

answers replayed(replay::machine m)
{
	// Reads of one run count towards the processor's reads-after fault.
	std::uint64_t reads = 0;

	return [m = std::move(m), reads](int cpu, std::uint32_t leaf,
	           std::uint32_t subleaf) mutable -> std::optional<cpuid_regs> {
		const replay::processor *p =
		    cpu < 0 ? nullptr
		            : replay::find_cpu(m, static_cast<unsigned>(cpu));
		if (!p)
			return std::nullopt;
		return replay::reply(*p, leaf, subleaf, reads++);
	};
}

} // namespace device_double

using namespace device_double;

int cpuid(int cpu, uint32_t leaf, uint32_t subleaf, struct cpuid_regs *regs)
{
	if (installed_log) {
		if (installed_log->count < installed_log->capacity)
			installed_log->entries[installed_log->count] = {
			    cpu, leaf, subleaf};
		installed_log->count++;
	}
	// Answers that fail may say why in errno, as a device read would.
	errno = EIO;
	std::optional<cpuid_regs> reply = installed(cpu, leaf, subleaf);
	if (!reply)
		return -1;
	std::memcpy(regs, &*reply, sizeof(*regs));
	return 0;
}
