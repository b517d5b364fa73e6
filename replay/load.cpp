// Loading a dump: one file, or a directory: tolvi's tables named by
// processor (cpu0.txt, cpu16.txt, ...), as the loop
//
//	for n in ...; do tolvi "$n" > "cpu$n.txt"; done
//
// leaves them, or hwloc-gather-cpuid's directory (hwloc-cpuid-info, pu0,
// pu1, ...).
//
// Nothing is opened for reading before its type is known.  Opening a FIFO
// releases a writer blocked in its open (whose writes then fail with EPIPE
// once the loader lets go), and opening a device runs its driver's open,
// which may do anything.  So each name is first opened as a path alone
// (O_PATH), which neither does, and only a regular file or a directory is
// then opened through that descriptor, so that it is the file that was
// checked whatever its name has come to mean since.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dump.h"
#include "unique_fd.h"

namespace replay
{

namespace
{

// A name looked at without being opened for reading: a path-only
// descriptor of what it names, and that file's type and identity.
struct checked {
	unique_fd path_fd;
	struct stat st;
};

struct dir_closer {
	void operator()(DIR *d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

} // namespace

static error system_error(const std::string &path, int e)
{
	return error{path, 0, std::strerror(e)};
}

// What name, relative to the directory open at dir, names: a symbolic link
// is followed, and nothing is opened for reading.
static std::variant<checked, error> look_at(
    int dir, const char *name, const std::string &shown)
{
	checked c{unique_fd(openat(dir, name, O_PATH | O_CLOEXEC)), {}};
	if (c.path_fd.get() < 0 || fstat(c.path_fd.get(), &c.st) != 0)
		return system_error(shown, errno);
	return c;
}

// The regular file that c checked, open for reading.  /proc/self/fd/N
// reopens the very file that descriptor N holds; comparing the two files'
// identities makes sure of it where /proc is something else.
static std::variant<unique_fd, error> open_file(
    const checked &c, const std::string &shown)
{
	if (!S_ISREG(c.st.st_mode))
		return error{shown, 0, "not a regular file"};
	char proc[48];
	std::snprintf(proc, sizeof(proc), "/proc/self/fd/%d", c.path_fd.get());
	unique_fd fd(open(proc, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
	if (fd.get() < 0)
		return error{shown, 0,
		    std::string("reopening through /proc/self/fd: ") +
		        std::strerror(errno)};
	struct stat st;
	if (fstat(fd.get(), &st) != 0 || st.st_dev != c.st.st_dev ||
	    st.st_ino != c.st.st_ino)
		return error{
		    shown, 0, "reopened through /proc/self/fd as another file"};
	return fd;
}

// The directory that c checked, for reading its names.
static std::variant<dir_ptr, error> open_dir(
    const checked &c, const std::string &shown)
{
	unique_fd fd(
	    openat(c.path_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	dir_ptr dir(fd.get() < 0 ? nullptr : fdopendir(fd.get()));
	if (!dir)
		return system_error(shown, errno);
	// The stream owns the descriptor now.
	fd.release();
	return dir;
}

// Reads what fd holds into text, to at most one byte past room: parse()
// then refuses the text at the line that crosses the cap, and a huge file
// costs bounded memory.  size_hint: what the file holds, if known.
static std::optional<error> read_text(int fd, const std::string &path,
    std::size_t room, std::size_t size_hint, std::string &text)
{
	text.clear();
	text.reserve(std::min(size_hint, room + 1));
	char buf[65536];
	while (text.size() <= room) {
		ssize_t n = read(fd, buf, sizeof(buf));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && errno == EAGAIN) {
			// A pipe or terminal left non-blocking by its owner.
			pollfd p{fd, POLLIN, 0};
			poll(&p, 1, -1);
			continue;
		}
		if (n < 0)
			return system_error(path, errno);
		if (n == 0)
			break;
		std::size_t left = room + 1 - text.size();
		text.append(buf, std::min(static_cast<std::size_t>(n), left));
	}
	return std::nullopt;
}

// Reads the regular file that c checked into text, as read_text does.
static std::optional<error> read_checked(const checked &c,
    const std::string &path, std::size_t room, std::string &text)
{
	std::variant<unique_fd, error> fd = open_file(c, path);
	if (auto *e = std::get_if<error>(&fd))
		return *e;
	return read_text(std::get<unique_fd>(fd).get(), path, room,
	    static_cast<std::size_t>(c.st.st_size), text);
}

// dir/name: std::string's + would make a temporary of each step.
static std::string joined(const std::string &dir, const std::string &name)
{
	std::string path = dir;
	path += '/';
	path += name;
	return path;
}

// What a name in a directory dump is.
enum class name_kind { processor, ignored, refused };

// How a directory dump's files are named and read.
struct dir_format {
	// What name is; number is a processor's file's processor.
	name_kind (*kind)(std::string_view name, unsigned &number);
	// Why a refused name is: the names expected.
	const char *expected;
	// What the format's files are, in the refusal of a directory too
	// large.
	const char *files;
	// The processor that a processor's file holds.
	std::variant<processor, error> (*read)(
	    std::string_view text, std::string_view name, unsigned number);
};

// A processor's file in a directory dump.
struct cpu_file {
	unsigned number;
	std::string name;
};

// The number of a name that is prefix, a decimal number, then suffix.
static name_kind numbered(std::string_view name, std::string_view prefix,
    std::string_view suffix, unsigned &number)
{
	if (name.size() <= prefix.size() + suffix.size() ||
	    name.substr(0, prefix.size()) != prefix ||
	    name.substr(name.size() - suffix.size()) != suffix)
		return name_kind::refused;
	std::optional<unsigned> n = detail::parse_decimal(
	    name.substr(
	        prefix.size(), name.size() - prefix.size() - suffix.size()),
	    max_cpu_number);
	if (!n)
		return name_kind::refused;
	number = *n;
	return name_kind::processor;
}

// A directory of tolvi's tables holds cpuN.txt and nothing else.
static name_kind table_name(std::string_view name, unsigned &number)
{
	return numbered(name, "cpu", ".txt", number);
}

// An hwloc directory's puN files; what else it holds is passed over, as
// hwloc's own reader does, but a pu followed by digits alone that are no
// processor number is meant as one and refused.
static name_kind hwloc_name(std::string_view name, unsigned &number)
{
	if (name.substr(0, 2) != "pu" || name.size() == 2 ||
	    name.find_first_not_of("0123456789", 2) != std::string_view::npos)
		return name_kind::ignored;
	return numbered(name, "pu", "", number);
}

// A table file holds one table.
static std::variant<processor, error> read_table(
    std::string_view text, std::string_view name, unsigned number)
{
	std::variant<machine, error> one = detail::parse_table(text, name);
	if (auto *e = std::get_if<error>(&one))
		return *e;
	machine &m = std::get<machine>(one);
	if (m.cpus.size() != 1)
		return error{std::string(name), 0,
		    std::to_string(m.cpus.size()) +
		        " tables: a processor's file holds one"};
	m.cpus[0].number = number;
	return std::move(m.cpus[0]);
}

static const dir_format tables_format = {table_name,
    "not a processor's table: expected cpuN.txt", "tables", read_table};
static const dir_format hwloc_format = {hwloc_name,
    "not a processor's file: expected puN", "hwloc files", detail::parse_hwloc};

// The name of the file that makes a directory hwloc's.
static const char hwloc_info[] = "hwloc-cpuid-info";

// The processors' files of the directory, by number.  The first refused
// name, in the order the directory lists them, refuses it: a directory of
// millions of other names costs no more than one.
static std::variant<std::vector<cpu_file>, error> list_cpus(
    DIR *dir, const std::string &path, const dir_format &format)
{
	std::vector<cpu_file> cpus;
	errno = 0;
	while (const dirent *e = readdir(dir)) {
		std::string_view name = e->d_name;
		unsigned n = 0;
		name_kind kind = name == "." || name == ".."
		                     ? name_kind::ignored
		                     : format.kind(name, n);
		if (kind == name_kind::refused)
			return error{joined(path, e->d_name), 0,
			    std::string(format.expected) + ", N from 0 to " +
			        std::to_string(max_cpu_number)};
		if (kind == name_kind::processor) {
			if (cpus.size() == max_cpus)
				return error{path, 0,
				    "more than " + std::to_string(max_cpus) +
				        " processors"};
			cpus.push_back(cpu_file{n, e->d_name});
		}
		errno = 0;
	}
	if (errno != 0)
		return system_error(path, errno);
	if (cpus.empty())
		return error{path, 0, "empty dump: no processors"};
	std::sort(
	    cpus.begin(), cpus.end(), [](const cpu_file &a, const cpu_file &b) {
		    return a.number < b.number;
	    });
	return cpus;
}

// Reads the file name of the directory that dir checked into text, within
// what is left of the directory's size cap, which total counts.
static std::optional<error> read_member(const checked &dir,
    const std::string &name, const std::string &file, const dir_format &format,
    std::size_t &total, std::string &text)
{
	std::variant<checked, error> c =
	    look_at(dir.path_fd.get(), name.c_str(), file);
	if (auto *e = std::get_if<error>(&c))
		return *e;
	if (auto e = read_checked(
	        std::get<checked>(c), file, max_dump_bytes - total, text))
		return e;
	total += text.size();
	if (total > max_dump_bytes)
		return error{file, 0,
		    std::string(format.files) + " larger than " +
		        std::to_string(max_dump_bytes >> 20) + " MiB in all"};
	return std::nullopt;
}

// Each processor's file of the directory that c checked as its processor,
// within one dump's size cap for them all: a directory of tables, or
// hwloc's when it holds hwloc-cpuid-info.
static std::variant<machine, error> load_dir(const checked &c, std::string path)
{
	while (path.size() > 1 && path.back() == '/')
		path.pop_back();
	struct stat st;
	bool hwloc =
	    fstatat(c.path_fd.get(), hwloc_info, &st, AT_SYMLINK_NOFOLLOW) == 0;
	const dir_format &format = hwloc ? hwloc_format : tables_format;

	std::size_t total = 0;
	std::string text;
	if (hwloc) {
		std::string file = joined(path, hwloc_info);
		if (auto e =
		        read_member(c, hwloc_info, file, format, total, text))
			return *e;
		if (auto e = detail::check_hwloc_info(text, file))
			return *e;
	}
	std::variant<dir_ptr, error> dir = open_dir(c, path);
	if (auto *e = std::get_if<error>(&dir))
		return *e;
	std::variant<std::vector<cpu_file>, error> listed =
	    list_cpus(std::get<dir_ptr>(dir).get(), path, format);
	if (auto *e = std::get_if<error>(&listed))
		return *e;

	machine m;
	for (const cpu_file &f : std::get<std::vector<cpu_file>>(listed)) {
		std::string file = joined(path, f.name);
		if (auto e = read_member(c, f.name, file, format, total, text))
			return *e;
		std::variant<processor, error> p =
		    format.read(text, file, f.number);
		if (auto *e = std::get_if<error>(&p))
			return *e;
		m.cpus.push_back(std::move(std::get<processor>(p)));
	}
	return m;
}

// Whether c is the file of this process's standard input, which is read
// there: /dev/stdin, /dev/fd/0.  A pipe or terminal it names is already
// open, so reading it opens nothing.
static bool is_stdin(const checked &c)
{
	struct stat st;
	return fstat(STDIN_FILENO, &st) == 0 && st.st_dev == c.st.st_dev &&
	       st.st_ino == c.st.st_ino;
}

std::variant<machine, error> load(const std::string &path)
{
	std::variant<checked, error> c = look_at(AT_FDCWD, path.c_str(), path);
	if (auto *e = std::get_if<error>(&c))
		return *e;
	const checked &ck = std::get<checked>(c);
	if (S_ISDIR(ck.st.st_mode))
		return load_dir(ck, path);
	if (!S_ISREG(ck.st.st_mode) && is_stdin(ck))
		return load_fd(STDIN_FILENO, path);
	std::string text;
	if (auto e = read_checked(ck, path, max_dump_bytes, text))
		return *e;
	return parse(text, path);
}

std::variant<machine, error> load_fd(int fd, const std::string &name)
{
	struct stat st;
	std::size_t size = fstat(fd, &st) == 0 && S_ISREG(st.st_mode)
	                       ? static_cast<std::size_t>(st.st_size)
	                       : 0;
	std::string text;
	if (auto e = read_text(fd, name, max_dump_bytes, size, text))
		return *e;
	return parse(text, name);
}

} // namespace replay
