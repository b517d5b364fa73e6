// libFuzzer target: the cpuid -r dump reader, and parse() on the same
// bytes.
#include <cstddef>
#include <cstdint>

#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(
    const std::uint8_t *data, std::size_t size)
{
	check_input({reinterpret_cast<const char *>(data), size},
	    dump_format::cpuid_raw);
	return 0;
}
