// FAULT directives: how a replayed device is made to fail, for tests.
//
//	FAULT open ENXIO | EIO | EACCES
//	FAULT read <leaf> [SL <subleaf>]
//	FAULT reads-after <count>
#include <algorithm>
#include <tuple>

#include "dump.h"

namespace replay::detail
{

// A blank or the line's end must follow the keyword, so "FAULTS" is no directive, while a bare
// "FAULT" is one and add_fault() refuses it as unknown.
bool is_fault_line(std::string_view line)
{
	line = trim_blanks(line);
	return line.substr(0, 5) == "FAULT" &&
	       (line.size() == 5 || line[5] == ' ' || line[5] == '\t');
}

static std::optional<std::string> add_open(faults &f, std::string_view how)
{
	if (f.open != open_fault::none)
		return "a second FAULT open";
	if (how == "ENXIO")
		f.open = open_fault::no_cpu;
	else if (how == "EIO")
		f.open = open_fault::no_cpuid;
	else if (how == "EACCES")
		f.open = open_fault::denied;
	else
		return "FAULT open takes ENXIO, EIO or EACCES";
	return std::nullopt;
}

// Reads w[2] unchecked: add_fault() passes at least three words. Words split at blanks, so "[SL
// 1]" arrives as "[SL" and "1]", making five.
static std::optional<std::string> add_read(
    faults &f, const std::vector<std::string_view> &w)
{
	const char *usage = "expected FAULT read <leaf> [SL <subleaf>]";
	read_fault rf{};

	std::optional<std::uint32_t> leaf = parse_hex(w[2], 1, 8);
	if (!leaf)
		return usage;
	rf.leaf = *leaf;
	if (w.size() == 5) {
		std::string_view sub = w[4];
		if (w[3] != "[SL" || sub.empty() || sub.back() != ']')
			return usage;
		sub.remove_suffix(1);
		rf.subleaf = parse_hex(sub, 1, 8);
		if (!rf.subleaf)
			return usage;
	} else if (w.size() != 3) {
		return usage;
	}
	// Appended unsorted and perhaps repeated; sort_faults() must run before read_fails() searches.
	f.reads.push_back(rf);
	return std::nullopt;
}

static std::optional<std::string> add_reads_after(
    faults &f, std::string_view count)
{
	const char *usage = "FAULT reads-after takes a decimal count";
	std::uint64_t n = 0;

	// Tests presence, not value: an earlier count of 0 also makes this one a second.
	if (f.reads_before_failure)
		return "a second FAULT reads-after";
	if (count.empty())
		return usage;
	for (char c : count) {
		if (c < '0' || c > '9')
			return usage;
		auto d = static_cast<std::uint64_t>(c - '0');
		// Checked before multiplying, since unsigned overflow would wrap silently. With n at
		// 1844674407370955161, a digit of 5 gives exactly 2^64 - 1 and passes; a 6 is refused.
		if (n > (UINT64_MAX - d) / 10)
			return "FAULT reads-after count past 2^64 - 1";
		n = n * 10 + d;
	}
	f.reads_before_failure = n;
	return std::nullopt;
}

std::optional<std::string> add_fault(faults &f, std::string_view line)
{
	std::vector<std::string_view> w = words(line);

	if (w.size() == 3 && w[1] == "open")
		return add_open(f, w[2]);
	if (w.size() >= 3 && w[1] == "read")
		return add_read(f, w);
	if (w.size() == 3 && w[1] == "reads-after")
		return add_reads_after(f, w[2]);
	return "unknown FAULT directive";
}

// A whole-leaf entry (no sub-leaf) sorts before the leaf's sub-leaves.
static bool less(const read_fault &a, const read_fault &b)
{
	return std::tie(a.leaf, a.subleaf) < std::tie(b.leaf, b.subleaf);
}

void sort_faults(faults &f)
{
	auto same = [](const read_fault &a, const read_fault &b) {
		return a.leaf == b.leaf && a.subleaf == b.subleaf;
	};
	std::sort(f.reads.begin(), f.reads.end(), less);
	// unique() drops only adjacent repeats, hence the sort first. A whole-leaf entry and a
	// sub-leaf entry of the same leaf both stay.
	f.reads.erase(
	    std::unique(f.reads.begin(), f.reads.end(), same), f.reads.end());
}

} // namespace replay::detail

namespace replay
{

bool read_fails(const processor &p, std::uint32_t leaf, std::uint32_t subleaf,
    std::uint64_t reads_before)
{
	const std::vector<read_fault> &reads = p.fault.reads;

	// A count of 3 lets reads with 0, 1 or 2 before them past this test and fails later ones; 0
	// fails every read.
	if (p.fault.reads_before_failure &&
	    reads_before >= *p.fault.reads_before_failure)
		return true;
	// Comparing leaves alone finds the leaf's first entry. A whole-leaf entry sorts there, so
	// testing that one entry settles whether every sub-leaf fails.
	auto it = std::lower_bound(reads.begin(), reads.end(), leaf,
	    [](const read_fault &rf, std::uint32_t l) { return rf.leaf < l; });
	if (it == reads.end() || it->leaf != leaf)
		return false;
	if (!it->subleaf)
		return true;
	return std::binary_search(
	    it, reads.end(), read_fault{leaf, subleaf}, detail::less);
}

} // namespace replay
