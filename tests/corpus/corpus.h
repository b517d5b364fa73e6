// The recorded processors beside the repository: the dumps, the table tolvi
// must print for each of their logical CPUs, and ways to compare a table
// with what a replayed processor answers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "replay.h"

namespace corpus
{

// One dump: its path below cpuid-dumps/ without ".txt" (say
// "intel/x86-64/skylake/intel-core-i9-7980xe-cpu"), and its files.
struct dump_file {
	std::string name;
	std::filesystem::path file;
	std::filesystem::path expected; // the folder of its cpuN.txt tables
	std::string vendor() const { return name.substr(0, name.find('/')); }
};

// Names the dump in test output.
void PrintTo(const dump_file &d, std::ostream *os);

// The dump's name as a test's: letters and digits, one '_' for each run of
// the rest.
std::string test_name(const dump_file &d);

// Why the corpus can't be used here, or nothing when it can.
std::optional<std::string> missing();

// Every dump, sorted by name; empty when missing().
std::vector<dump_file> dumps();

// The dump's processors; throws std::runtime_error when it won't parse.
replay::machine load(const dump_file &d);

// The expected table of CPU cpu; throws std::runtime_error when absent.
std::string expected_table(const dump_file &d, int cpu);

// How many cpuN.txt tables the dump has.
std::size_t expected_tables(const dump_file &d);

// A table row: leaf, sub-leaf and the four registers.
struct row {
	std::uint32_t leaf, subleaf;
	replay::regs r;
};

// The rows of a table, header excluded; a line that is not a row is
// reported through *bad (its number, from 1) and ends the list.
std::vector<row> rows(const std::string &table, std::size_t *bad = nullptr);

// Nothing when got equals want; otherwise the first line where they part,
// both versions of it, and what p answers for the leaves on that line.
std::optional<std::string> first_difference(const std::string &want,
    const std::string &got, const replay::processor &p);

// What holds for any table tolvi prints of p: each row is p's answer for
// its leaf and sub-leaf, rows ascend by leaf and sub-leaf with each leaf's
// sub-leaves starting at 0, and no leaf has more than 64 rows.  The
// broken ones, one per line, or empty.
std::string broken_properties(
    const std::string &table, const replay::processor &p);

} // namespace corpus
