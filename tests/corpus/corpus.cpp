/*
 * Finds the recorded dumps in the shared folder, pairs each with the folder of its expected
 * tables, and judges a printed table in two ways. One compares it with the expected text and
 * describes the first line that differs; the other needs no expected text and checks the rows
 * against the replayed processor's answers and the walk order. Both read rows through the same
 * strict fixed-width parser, so a change to the table's layout has to be made there too.
 */
#include "corpus.h"

#include "names.h"
#include "read_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <variant>

namespace fs = std::filesystem;

namespace corpus
{

static fs::path shared_dir()
{
	return TOLVI_SHARED_DIR;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// dump_file.
void PrintTo(const dump_file &d, std::ostream *os)
{
	*os << d.name;
}

std::string test_name(const dump_file &d)
{
	return names::slug(d.name);
}

std::optional<std::string> missing()
{
	for (const char *sub : {"cpuid-dumps", "cpuid-expected"}) {
		fs::path p = shared_dir() / sub;
		std::error_code ec;
		// The error_code overload reports a path it can't examine as no directory instead of
		// throwing, so the caller gets a reason to skip.
		if (!fs::is_directory(p, ec))
			return "no recorded processors at " + p.string() +
			       " (the shared folder beside the repository)";
	}
	return std::nullopt;
}

std::vector<dump_file> dumps()
{
	std::vector<dump_file> found;

	if (missing())
		return found;
	fs::path root = shared_dir() / "cpuid-dumps";
	for (const fs::directory_entry &e :
	    fs::recursive_directory_iterator(root)) {
		if (!e.is_regular_file() || e.path().extension() != ".txt")
			continue;
		// For root/intel/a.txt rel becomes intel/a.txt; once the extension is gone, intel/a serves
		// both as the name and as the path of the expected folder.
		fs::path rel = e.path().lexically_relative(root);
		if (!rel.has_parent_path())
			continue; // a note beside the vendors' folders
		rel.replace_extension();
		found.push_back({rel.string(), e.path(),
		    shared_dir() / "cpuid-expected" / rel});
	}
	// Directory iteration has no defined order. Names begin with the vendor, so sorting also puts
	// one vendor's dumps side by side, which the sampling in cpuidfs_sample_test.cpp depends on.
	std::sort(found.begin(), found.end(),
	    [](const dump_file &a, const dump_file &b) {
		    return a.name < b.name;
	    });
	return found;
}

replay::machine load(const dump_file &d)
{
	auto parsed = replay::load(d.file.string());
	if (auto *e = std::get_if<replay::error>(&parsed))
		throw std::runtime_error(e->what());
	return std::get<replay::machine>(std::move(parsed));
}

std::string expected_table(const dump_file &d, int cpu)
{
	return support::read_file(
	    d.expected / ("cpu" + std::to_string(cpu) + ".txt"));
}

std::size_t expected_tables(const dump_file &d)
{
	std::error_code ec;
	std::size_t n = 0;
	// With ec, a folder that can't be opened yields no entries and a count of 0 rather than an
	// exception.
	for (const fs::directory_entry &e :
	    fs::directory_iterator(d.expected, ec))
		if (e.path().filename().string().starts_with("cpu"))
			n++;
	return n;
}

// Reads exactly eight lower-case hex digits, which just fill 32 bits; other characters, upper case
// included, give nothing. The caller must have checked that the line is long enough, as the
// indexing here doesn't.
static std::optional<std::uint32_t> hex_at(
    const std::string &line, std::size_t at)
{
	std::uint32_t v = 0;

	for (std::size_t i = at; i < at + 8; i++) {
		char c = line[i];
		int d = c >= '0' && c <= '9'   ? c - '0'
		        : c >= 'a' && c <= 'f' ? c - 'a' + 10
		                               : -1;
		if (d < 0)
			return std::nullopt;
		v = v << 4 | static_cast<std::uint32_t>(d);
	}
	return v;
}

// "LLLLLLLL SSSSSSSS:  " then four "XXXXXXXX cccc" two blanks apart.
static std::optional<row> parse_row(const std::string &line)
{
	std::optional<std::uint32_t> v[6];

	// The length is tested first because the fixed offsets below rely on it: 20 characters of
	// keys, three columns of 15 and a last one of 13 make 78.
	if (line.size() != 78 || line[8] != ' ' || line.compare(17, 3, ":  "))
		return std::nullopt;
	v[0] = hex_at(line, 0);
	v[1] = hex_at(line, 9);
	for (std::size_t i = 0; i < 4; i++) {
		// Registers start at 20, 35, 50 and 65. The four characters shown after each value are
		// skipped unchecked.
		std::size_t at = 20 + 15 * i;
		if (line[at + 8] != ' ' ||
		    (i < 3 && line.compare(at + 13, 2, "  ")))
			return std::nullopt;
		v[2 + i] = hex_at(line, at);
	}
	for (const auto &x : v)
		if (!x)
			return std::nullopt;
	return row{*v[0], *v[1], {*v[2], *v[3], *v[4], *v[5]}};
}

static std::vector<std::string> lines(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string l; std::getline(in, l);)
		out.push_back(l);
	return out;
}

std::vector<row> rows(const std::string &table, std::size_t *bad)
{
	std::vector<std::string> all = lines(table);
	std::vector<row> out;

	if (bad)
		*bad = 0;
	for (std::size_t i = 1; i < all.size(); i++) {
		std::optional<row> r = parse_row(all[i]);
		if (!r) {
			if (bad)
				*bad = i + 1;
			break;
		}
		out.push_back(*r);
	}
	return out;
}

static std::string hex(std::uint32_t v)
{
	char buf[9];
	std::snprintf(buf, sizeof(buf), "%08x", v);
	return buf;
}

static std::string regs_text(const replay::regs &r)
{
	return hex(r.eax) + " " + hex(r.ebx) + " " + hex(r.ecx) + " " +
	       hex(r.edx);
}

// What the dump says of a leaf, for a reader hunting a mismatch.
static std::string listing(const replay::processor &p, std::uint32_t leaf)
{
	for (const replay::leaf &l : p.leaves)
		if (l.number == leaf)
			return l.by_subleaf
			           ? "listed by sub-leaf (" +
			                 std::to_string(l.subleaves.size()) +
			                 " lines)"
			           : "listed once";
	return "not listed";
}

static std::string explain(const std::string &line, const replay::processor &p)
{
	// The header and malformed lines name no leaf to ask about, so they add nothing to the
	// message.
	std::optional<row> r = parse_row(line);
	if (!r)
		return "";
	return "\n    the replayed processor answers leaf " + hex(r->leaf) +
	       " sub-leaf " + hex(r->subleaf) + " with " +
	       regs_text(replay::answer(p, r->leaf, r->subleaf)) +
	       "; the dump has it " + listing(p, r->leaf);
}

std::optional<std::string> first_difference(
    const std::string &want, const std::string &got, const replay::processor &p)
{
	if (want == got)
		return std::nullopt;
	std::vector<std::string> w = lines(want), g = lines(got);
	std::size_t i = 0;
	while (i < w.size() && i < g.size() && w[i] == g[i])
		i++;
	std::string at = "line " + std::to_string(i + 1) + " of " +
	                 std::to_string(w.size()) + " expected, " +
	                 std::to_string(g.size()) + " printed";
	// getline drops the newlines, so a table that lacks only its last one ends up here.
	if (i == w.size() && i == g.size())
		return at + ": same lines, different line ends";
	std::string out = at;
	out += "\n  expected: " + (i < w.size() ? w[i] : "(end of table)");
	if (i < w.size())
		out += explain(w[i], p);
	out += "\n  printed:  " + (i < g.size() ? g[i] : "(end of table)");
	// Rows of the same leaf and sub-leaf need one explanation.
	if (i < g.size() && (i >= w.size() || w[i].compare(0, 17, g[i], 0, 17)))
		out += explain(g[i], p);
	return out;
}

std::string broken_properties(
    const std::string &table, const replay::processor &p)
{
	std::size_t bad;
	std::vector<row> all = rows(table, &bad);
	std::ostringstream out;

	if (bad)
		out << "line " << bad << " is not a table row\n";
	std::size_t run = 0; // rows of the current leaf so far
	for (std::size_t i = 0; i < all.size(); i++) {
		const row &r = all[i];
		std::string where = "row " + hex(r.leaf) + " " + hex(r.subleaf);
		replay::regs want = replay::answer(p, r.leaf, r.subleaf);
		if (!(r.r == want))
			out << where << " shows " << regs_text(r.r)
			    << ", the processor answers " << regs_text(want)
			    << "\n";
		// Looking at the previous row alone is enough: a leaf that returns after a higher one
		// needs a step down somewhere, and that step is reported.
		bool same_leaf = i > 0 && all[i - 1].leaf == r.leaf;
		if (i > 0 && r.leaf < all[i - 1].leaf)
			out << where << " comes after leaf "
			    << hex(all[i - 1].leaf) << "\n";
		// Sub-leaves named by a bitmap may skip some; none repeats.
		if (same_leaf ? r.subleaf <= all[i - 1].subleaf
		              : r.subleaf != 0)
			out << where << ": expected "
			    << (same_leaf ? "a sub-leaf past " +
			                        hex(all[i - 1].subleaf)
			                  : "sub-leaf 00000000")
			    << " here\n";
		run = same_leaf ? run + 1 : 1;
		// Testing for equality reports a leaf with 100 rows in sequence once, not 36 times.
		if (run == 65)
			out << "leaf " << hex(r.leaf)
			    << " shows more than 64 sub-leaves\n";
	}
	return out.str();
}

} // namespace corpus
