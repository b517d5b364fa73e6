// Loading a dump: one file, or a directory of tolvi's tables named by
// processor (cpu0.txt, cpu16.txt, ...), as the loop
//
//	for n in ...; do tolvi "$n" > "cpu$n.txt"; done
//
// leaves them.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dump.h"

namespace replay
{

namespace
{

// Closes the descriptor however the load ends.
struct fd_closer {
	int fd;
	~fd_closer() { close(fd); }
};

struct dir_closer {
	void operator()(DIR *d) const { closedir(d); }
};

// A table of the directory: processor number, from cpuNUMBER.txt.
struct table_file {
	unsigned number;
	std::string name;
};

} // namespace

// Reads the regular file open at fd into text, to at most one byte past
// room: parse() then refuses the text at the line that crosses the cap, and
// a huge file costs bounded memory.
static std::optional<error> read_text(
    int fd, const std::string &path, std::size_t room, std::string &text)
{
	// A dump is a file: a FIFO, a terminal or a device may never end.
	// (fstat of an open descriptor fails only for want of memory.)
	struct stat st;
	if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
		return error{path, 0, "not a regular file"};

	text.clear();
	text.reserve(std::min(static_cast<std::size_t>(st.st_size), room + 1));
	char buf[65536];
	while (text.size() <= room) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return error{path, 0, std::strerror(errno)};
		if (n == 0)
			break;
		std::size_t left = room + 1 - text.size();
		text.append(buf, std::min(static_cast<std::size_t>(n), left));
	}
	return std::nullopt;
}

// dir/name: std::string's + would make a temporary of each step.
static std::string joined(const std::string &dir, const std::string &name)
{
	std::string path = dir;
	path += '/';
	path += name;
	return path;
}

// The processor number of a table's name, cpuN.txt, if it is one.
static std::optional<unsigned> table_number(std::string_view name)
{
	if (name.size() < 8 || name.substr(0, 3) != "cpu" ||
	    name.substr(name.size() - 4) != ".txt")
		return std::nullopt;
	return detail::parse_decimal(
	    name.substr(3, name.size() - 7), max_cpu_number);
}

// The tables of the directory open at fd, by number, or the first name in
// it (in byte order) that is no table's.
static std::variant<std::vector<table_file>, error> list_tables(
    int fd, const std::string &path)
{
	int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
	std::unique_ptr<DIR, dir_closer> dir(
	    dup_fd < 0 ? nullptr : fdopendir(dup_fd));
	if (!dir) {
		int e = errno;
		if (dup_fd >= 0)
			close(dup_fd);
		return error{path, 0, std::strerror(e)};
	}

	std::vector<std::string> names;
	errno = 0;
	while (const dirent *e = readdir(dir.get())) {
		if (std::strcmp(e->d_name, ".") != 0 &&
		    std::strcmp(e->d_name, "..") != 0)
			names.emplace_back(e->d_name);
		errno = 0;
	}
	if (errno != 0)
		return error{path, 0, std::strerror(errno)};
	std::sort(names.begin(), names.end());

	std::vector<table_file> tables;
	for (std::string &name : names) {
		std::optional<unsigned> n = table_number(name);
		if (!n)
			return error{joined(path, name), 0,
			    "not a processor's table: expected cpuN.txt, N "
			    "from 0 to " +
			        std::to_string(max_cpu_number)};
		tables.push_back(table_file{*n, std::move(name)});
	}
	if (tables.empty())
		return error{path, 0, "empty dump: no processors"};
	if (tables.size() > max_cpus)
		return error{path, 0,
		    "more than " + std::to_string(max_cpus) + " processors"};
	std::sort(tables.begin(), tables.end(),
	    [](const table_file &a, const table_file &b) {
		    return a.number < b.number;
	    });
	return tables;
}

// Each table of the directory as its processor, within one dump's size cap
// for them all.
static std::variant<machine, error> load_tables(int fd, std::string path)
{
	while (path.size() > 1 && path.back() == '/')
		path.pop_back();
	std::variant<std::vector<table_file>, error> listed =
	    list_tables(fd, path);
	if (auto *e = std::get_if<error>(&listed))
		return *e;

	machine m;
	std::size_t total = 0;
	std::string text;
	for (const table_file &t : std::get<std::vector<table_file>>(listed)) {
		std::string file = joined(path, t.name);
		int tfd = openat(
		    fd, t.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		if (tfd < 0)
			return error{file, 0, std::strerror(errno)};
		fd_closer closer{tfd};
		if (auto e = read_text(tfd, file, max_dump_bytes - total, text))
			return *e;
		total += text.size();
		if (total > max_dump_bytes)
			return error{file, 0,
			    "tables larger than " +
			        std::to_string(max_dump_bytes >> 20) +
			        " MiB in all"};

		std::variant<machine, error> one =
		    detail::parse_table(text, file);
		if (auto *e = std::get_if<error>(&one))
			return *e;
		machine &tm = std::get<machine>(one);
		if (tm.cpus.size() != 1)
			return error{file, 0,
			    std::to_string(tm.cpus.size()) +
			        " tables: a processor's file holds one"};
		tm.cpus[0].number = t.number;
		m.cpus.push_back(std::move(tm.cpus[0]));
	}
	return m;
}

std::variant<machine, error> load(const std::string &path)
{
	// Without O_NONBLOCK, opening a FIFO would wait for a writer.
	int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return error{path, 0, std::strerror(errno)};
	fd_closer closer{fd};

	struct stat st;
	if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
		return load_tables(fd, path);
	std::string text;
	if (auto e = read_text(fd, path, max_dump_bytes, text))
		// cppcheck-suppress resourceLeak ; closer closes it
		return *e;
	return parse(text, path);
}

} // namespace replay
