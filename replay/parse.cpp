// Telling the two dump formats apart, loading a dump file, and turning the
// rows of a processor into its leaves.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dump.h"

namespace replay
{

std::string error::what() const
{
	if (line == 0)
		return file + ": " + reason;
	return file + ":" + std::to_string(line) + ": " + reason;
}

static bool starts_with(std::string_view s, std::string_view prefix)
{
	return s.substr(0, prefix.size()) == prefix;
}

std::variant<machine, error> parse(std::string_view text, std::string_view name)
{
	detail::line_reader lines(text);

	while (lines.next()) {
		std::string_view line = detail::trim_blanks(lines.text());
		if (line.empty())
			continue;
		if (detail::is_table_header(lines.text()))
			return detail::parse_table(text, name);
		if (starts_with(line, "------[ Logical CPU #"))
			return detail::parse_aida(text, name);
		return error{std::string(name), lines.number(),
		    "not a CPUID dump: expected \"------[ Logical CPU #0 "
		    "]------\""
		    " or tolvi's table header"};
	}
	if (!lines.reason().empty())
		return error{std::string(name), lines.number(), lines.reason()};
	return error{std::string(name), 0, "empty dump: no processors"};
}

// Closes the descriptor however the load ends.
struct fd_closer {
	int fd;
	~fd_closer() { close(fd); }
};

std::variant<machine, error> load(const std::string &path)
{
	// Without O_NONBLOCK, opening a FIFO would wait for a writer.
	int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return error{path, 0, std::strerror(errno)};
	fd_closer closer{fd};

	// A dump is a file: a FIFO, a terminal or a device may never end.
	// (fstat of an open descriptor fails only for want of memory.)
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		// cppcheck-suppress resourceLeak ; closer closes it
		return error{path, 0, "not a regular file"};

	// Read one byte past the cap at most: parse() then refuses the text
	// at the line that crosses it, and a huge file costs bounded memory.
	std::string text;
	text.reserve(
	    std::min(static_cast<std::size_t>(st.st_size), max_dump_bytes + 1));
	char buf[65536];
	while (text.size() <= max_dump_bytes) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return error{path, 0, std::strerror(errno)};
		if (n == 0)
			break;
		std::size_t room = max_dump_bytes + 1 - text.size();
		text.append(buf, std::min(static_cast<std::size_t>(n), room));
	}
	return parse(text, path);
}

namespace detail
{

std::vector<leaf> make_leaves(const std::vector<row> &rows)
{
	std::vector<leaf> leaves;

	for (const row &r : rows) {
		if (leaves.empty() || leaves.back().number != r.leaf)
			leaves.push_back(leaf{r.leaf, false, {}});
		leaf &l = leaves.back();
		l.subleaves.push_back(subleaf{r.subleaf, r.r});
		if (r.noted || l.subleaves.size() > 1)
			l.by_subleaf = true;
	}
	return leaves;
}

} // namespace detail
} // namespace replay
