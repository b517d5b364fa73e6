// Loading a dump: one file, or a directory of tolvi's tables named by
// processor (cpu0.txt, cpu16.txt, ...), as the loop
//
//	for n in ...; do tolvi "$n" > "cpu$n.txt"; done
//
// leaves them.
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

namespace replay
{

namespace
{

// A descriptor closed however the load ends.
class owned_fd
{
public:
	explicit owned_fd(int fd = -1) : fd_(fd) {}
	~owned_fd()
	{
		if (fd_ >= 0)
			close(fd_);
	}
	owned_fd(owned_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1))
	{
	}
	owned_fd &operator=(owned_fd &&) = delete;

	int get() const { return fd_; }
	int release() { return std::exchange(fd_, -1); }

private:
	int fd_;
};

// A name looked at without being opened for reading: a path-only
// descriptor of what it names, and that file's type and identity.
struct checked {
	owned_fd path_fd;
	struct stat st;
};

struct dir_closer {
	void operator()(DIR *d) const { closedir(d); }
};
using dir_ptr = std::unique_ptr<DIR, dir_closer>;

// A table of the directory: processor number, from cpuNUMBER.txt.
struct table_file {
	unsigned number;
	std::string name;
};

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
	checked c{owned_fd(openat(dir, name, O_PATH | O_CLOEXEC)), {}};
	if (c.path_fd.get() < 0 || fstat(c.path_fd.get(), &c.st) != 0)
		return system_error(shown, errno);
	return c;
}

// The regular file that c checked, open for reading.  /proc/self/fd/N
// reopens the very file that descriptor N holds; comparing the two files'
// identities makes sure of it where /proc is something else.
static std::variant<owned_fd, error> open_file(
    const checked &c, const std::string &shown)
{
	if (!S_ISREG(c.st.st_mode))
		return error{shown, 0, "not a regular file"};
	char proc[48];
	std::snprintf(proc, sizeof(proc), "/proc/self/fd/%d", c.path_fd.get());
	owned_fd fd(open(proc, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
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
	owned_fd fd(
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
	std::variant<owned_fd, error> fd = open_file(c, path);
	if (auto *e = std::get_if<error>(&fd))
		return *e;
	return read_text(std::get<owned_fd>(fd).get(), path, room,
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

// The processor number of a table's name, cpuN.txt, if it is one.
static std::optional<unsigned> table_number(std::string_view name)
{
	if (name.size() < 8 || name.substr(0, 3) != "cpu" ||
	    name.substr(name.size() - 4) != ".txt")
		return std::nullopt;
	return detail::parse_decimal(
	    name.substr(3, name.size() - 7), max_cpu_number);
}

// The tables of the directory, by number.  The first name that is no
// table's, in the order the directory lists them, refuses it: a directory
// of millions of other names costs no more than one.
static std::variant<std::vector<table_file>, error> list_tables(
    DIR *dir, const std::string &path)
{
	std::vector<table_file> tables;
	errno = 0;
	while (const dirent *e = readdir(dir)) {
		std::string_view name = e->d_name;
		if (name == "." || name == "..") {
			errno = 0;
			continue;
		}
		std::optional<unsigned> n = table_number(name);
		if (!n)
			return error{joined(path, e->d_name), 0,
			    "not a processor's table: expected cpuN.txt, N "
			    "from 0 to " +
			        std::to_string(max_cpu_number)};
		if (tables.size() == max_cpus)
			return error{path, 0,
			    "more than " + std::to_string(max_cpus) +
			        " processors"};
		tables.push_back(table_file{*n, e->d_name});
		errno = 0;
	}
	if (errno != 0)
		return system_error(path, errno);
	if (tables.empty())
		return error{path, 0, "empty dump: no processors"};
	std::sort(tables.begin(), tables.end(),
	    [](const table_file &a, const table_file &b) {
		    return a.number < b.number;
	    });
	return tables;
}

// Each table of the directory that c checked as its processor, within one
// dump's size cap for them all.
static std::variant<machine, error> load_tables(
    const checked &c, std::string path)
{
	while (path.size() > 1 && path.back() == '/')
		path.pop_back();
	std::variant<dir_ptr, error> dir = open_dir(c, path);
	if (auto *e = std::get_if<error>(&dir))
		return *e;
	std::variant<std::vector<table_file>, error> listed =
	    list_tables(std::get<dir_ptr>(dir).get(), path);
	if (auto *e = std::get_if<error>(&listed))
		return *e;

	machine m;
	std::size_t total = 0;
	std::string text;
	for (const table_file &t : std::get<std::vector<table_file>>(listed)) {
		std::string file = joined(path, t.name);
		std::variant<checked, error> tc =
		    look_at(c.path_fd.get(), t.name.c_str(), file);
		if (auto *e = std::get_if<error>(&tc))
			return *e;
		if (auto e = read_checked(std::get<checked>(tc), file,
		        max_dump_bytes - total, text))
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
	std::variant<checked, error> c = look_at(AT_FDCWD, path.c_str(), path);
	if (auto *e = std::get_if<error>(&c))
		return *e;
	const checked &ck = std::get<checked>(c);
	if (S_ISDIR(ck.st.st_mode))
		return load_tables(ck, path);
	std::string text;
	if (auto e = read_checked(ck, path, max_dump_bytes, text))
		return *e;
	return parse(text, path);
}

} // namespace replay
