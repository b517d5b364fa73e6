// cpuid() for the walk, answered by an in-memory processor.
#include "device.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace device_double
{

static device served;
static query_log *served_log;

void serve(device dev, query_log *log)
{
	served = std::move(dev);
	served_log = log;
}

device replayed(replay::machine m)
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
	if (served_log) {
		if (served_log->count < served_log->capacity)
			served_log->entries[served_log->count] = {
			    cpu, leaf, subleaf};
		served_log->count++;
	}
	// A failing device may say why in errno, as a device read would.
	errno = EIO;
	std::optional<cpuid_regs> reply = served(cpu, leaf, subleaf);
	if (!reply)
		return -1;
	std::memcpy(regs, &*reply, sizeof(*regs));
	return 0;
}
