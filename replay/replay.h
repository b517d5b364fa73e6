// What a recorded processor answers: the dump readers and the replay rules.
// cpuidfs serves these answers as a CPUID device; the tests' device double
// answers tolvi's queries with them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cpu_limits.h"
#include "cpuid_regs.h"

namespace replay
{

// One CPUID reply, the record that tolvi reads.
using regs = ::cpuid_regs;

struct subleaf {
	std::uint32_t number;
	regs r;
	friend bool operator==(const subleaf &, const subleaf &) = default;
};

struct leaf {
	std::uint32_t number;
	// Listed with sub-leaves ([SL] notes or several lines): unlisted
	// sub-leaves answer zeros, or the topology reply.  Otherwise the one
	// listed reply answers every sub-leaf.
	bool by_subleaf = false;
	std::vector<subleaf> subleaves; // ascending, no repeats
	friend bool operator==(const leaf &, const leaf &) = default;
};

// How opening the processor's device fails, for tests.
enum class open_fault {
	none,
	no_cpu /* ENXIO */,
	no_cpuid /* EIO */,
	denied /* EACCES */
};

// A read that fails with EIO: one sub-leaf of a leaf, or all of them.
struct read_fault {
	std::uint32_t leaf;
	std::optional<std::uint32_t> subleaf;
	friend bool operator==(
	    const read_fault &, const read_fault &) = default;
};

struct faults {
	open_fault open = open_fault::none;
	// Ascending by (leaf, subleaf), a whole-leaf entry before the leaf's
	// sub-leaves, no repeats: read_fails() searches it.
	std::vector<read_fault> reads;
	// Every read after the first N of an open device fails.
	std::optional<std::uint64_t> reads_before_failure;
	friend bool operator==(const faults &, const faults &) = default;
};

struct processor {
	// The number the processor answers to, as in /dev/cpu/N/cpuid.
	unsigned number = 0;
	std::vector<leaf> leaves; // ascending, no repeats
	faults fault;
	friend bool operator==(const processor &, const processor &) = default;
};

// The logical processors of one dump, ascending by number.  Most formats
// number them from 0 in file order; a cpuid -r dump and a directory of
// tables name each processor's number, and may skip some.
struct machine {
	std::vector<processor> cpus;
	// What the reader took but thinks its user should know, as
	// "FILE: reason" lines: a dump that looks cut short.
	std::vector<std::string> notes;
	friend bool operator==(const machine &, const machine &) = default;
};

// Bounds on what parse() takes, far above any real dump (under 200 KB, a
// few dozen processors, lines of about a hundred bytes).  They keep memory
// and time linear in a bounded input whatever the input is.
inline constexpr std::size_t max_dump_bytes = std::size_t{64} << 20;
inline constexpr std::size_t max_line_bytes = 1024;
inline constexpr std::size_t max_cpus = 4096;
// The highest processor number a dump may name: tolvi's highest.
inline constexpr unsigned max_cpu_number = highest_cpu;

// Where and why a dump was refused; what() is "FILE:LINE: reason", or
// "FILE: reason" when the fault is the whole file's (line 0).
struct error {
	std::string file;
	unsigned line = 0;
	std::string reason;
	std::string what() const;
};

// Reads a dump in any format, told apart by its first non-empty line.
// name is the file name that errors carry.  Never throws but for
// std::bad_alloc.
std::variant<machine, error> parse(
    std::string_view text, std::string_view name);

// Reads and parses the dump at path: a regular file, a directory of tables
// (cpuN.txt is processor N) or hwloc-gather-cpuid's directory, or the
// standard input that path names (/dev/stdin).  Refuses anything else, and
// dumps too large to be one.
std::variant<machine, error> load(const std::string &path);

// Reads and parses the dump that the open descriptor gives, a pipe's or a
// terminal's too: to its end, or to one byte past the size cap.  name is
// what errors call it.
std::variant<machine, error> load_fd(int fd, const std::string &name);

// The machine's processor of that number, or nothing when it has none.
const processor *find_cpu(const machine &m, unsigned number);

// The processor's reply to (leaf, subleaf) by the replay rules.
regs answer(const processor &p, std::uint32_t leaf, std::uint32_t subleaf);

// Whether the read of (leaf, subleaf) fails, given how many reads of this
// open device came before it.
bool read_fails(const processor &p, std::uint32_t leaf, std::uint32_t subleaf,
    std::uint64_t reads_before);

// What a read of the processor's device gives: its answer, or nothing when
// the processor's faults fail that read.
std::optional<regs> reply(const processor &p, std::uint32_t leaf,
    std::uint32_t subleaf, std::uint64_t reads_before);

} // namespace replay
