#include "mountpoint.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include <err.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

// The components of path, empty ones and "." in the middle left out; the
// last is kept whatever it is, to be refused if it names no entry.
static std::vector<std::string> components(std::string_view path)
{
	std::vector<std::string> parts;

	while (!path.empty()) {
		std::size_t slash = path.find('/');
		std::string_view part = path.substr(0, slash);
		path = slash == std::string_view::npos ? ""
		                                       : path.substr(slash + 1);
		if (!part.empty())
			parts.emplace_back(part);
	}
	for (std::size_t i = 0; i + 1 < parts.size();)
		if (parts[i] == ".")
			parts.erase(parts.begin() + static_cast<long>(i));
		else
			i++;
	return parts;
}

// The entry itself, a symbolic link included, or what is mounted on it.
static unique_fd open_entry(int parent, const std::string &name)
{
	return unique_fd(
	    openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// What the kernel knows of fd without asking a FUSE server, which may be
// dead, or this process, which isn't serving yet.
static bool cached_statx(int fd, unsigned mask, struct statx &stx)
{
	return statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, mask, &stx) ==
	       0;
}

// The mount that fd is on.
static mount_id mount_of(int fd)
{
	struct statx stx;

	if (!cached_statx(fd, STATX_MNT_ID, stx) ||
	    !(stx.stx_mask & STATX_MNT_ID))
		return {};
	return {stx.stx_mnt_id, makedev(stx.stx_dev_major, stx.stx_dev_minor)};
}

// A mount point as mountinfo writes it, with its octal escapes undone.
static std::string unescape(const std::string &field)
{
	std::string s;

	for (std::size_t i = 0; i < field.size(); i++) {
		unsigned c;
		if (field[i] == '\\' && i + 3 < field.size() &&
		    std::sscanf(field.c_str() + i + 1, "%3o", &c) == 1) {
			s += static_cast<char>(c);
			i += 3;
		} else {
			s += field[i];
		}
	}
	return s;
}

struct listed_mount {
	std::string point; // where it is mounted now
	std::string type;  // its file system type, "fuse.cpuidfs" for one
};

// The mount m as this namespace's mount table lists it now, if it does.
static std::optional<listed_mount> find_mount(const mount_id &m)
{
	std::ifstream in("/proc/self/mountinfo");

	for (std::string line; std::getline(in, line);) {
		std::istringstream fields(line);
		std::uint64_t id, parent;
		unsigned major, minor;
		char colon;
		std::string root, point;
		if (!(fields >> id >> parent >> major >> colon >> minor >>
		        root >> point) ||
		    id != m.id || makedev(major, minor) != m.dev)
			continue;
		listed_mount found{unescape(point), ""};
		std::size_t dash = line.find(" - ");
		if (dash != std::string::npos)
			std::istringstream(line.substr(dash + 3)) >> found.type;
		return found;
	}
	return std::nullopt;
}

// How long the server of a mount point has to answer, and another cpuidfs
// to finish mounting there, before the mount point is told busy.
constexpr auto answer_within = std::chrono::seconds(2);

// Whether done() says so, asked every millisecond for answer_within at most.
template <typename F> static bool in_time(F done)
{
	auto deadline = std::chrono::steady_clock::now() + answer_within;

	while (!done()) {
		if (std::chrono::steady_clock::now() >= deadline)
			return false;
		timespec pause = {0, 1000000};
		nanosleep(&pause, nullptr);
	}
	return true;
}

enum class mounted { other, live_cpuidfs, dead_cpuidfs, silent_cpuidfs };

// What is mounted at fd.  FUSE answers every request of a cpuidfs mount
// whose server has gone with ENOTCONN, and a live server answers one at
// once; but one stopped or wedged never does, and a request to it can't be
// withdrawn but by killing the caller.  So the request is a child's, let
// go after answer_within.
static mounted what_is_mounted(int fd)
{
	std::optional<listed_mount> m = find_mount(mount_of(fd));
	if (!m || m->type != "fuse.cpuidfs")
		return mounted::other;
	pid_t parent = getpid();
	pid_t child = fork();
	if (child < 0) {
		warn("fork");
		return mounted::other;
	}
	if (child == 0) {
		// Left waiting should cpuidfs die first, it goes with it.
		struct statx stx;
		bool dead = prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 &&
		            getppid() == parent &&
		            statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC,
		                STATX_TYPE, &stx) != 0 &&
		            errno == ENOTCONN;
		_exit(dead ? 0 : 1);
	}
	int ws = 0;
	if (!in_time([&] { return waitpid(child, &ws, WNOHANG) != 0; })) {
		kill(child, SIGKILL);
		waitpid(child, nullptr, 0);
		return mounted::silent_cpuidfs;
	}
	return WIFEXITED(ws) && WEXITSTATUS(ws) == 0 ? mounted::dead_cpuidfs
	                                             : mounted::live_cpuidfs;
}

// Two cpuidfs mounting at one directory at once would both find it no
// mount point: the second mount made would sit on the first, or the first,
// finding the second where it looked for its own, would take its directory
// for moved and detach both.  So each mounts holding a lock on the
// directory itself (flock(2), on the directory and not on what may be
// mounted on it), taken before it looks again: the one let in second finds
// the first's mount there.  Nothing when another holds the lock beyond
// answer_within; an fd that holds none, where the file system has no
// locks.
static std::optional<unique_fd> lock_dir(int dir)
{
	std::string self = "/proc/self/fd/" + std::to_string(dir);
	unique_fd fd(open(self.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (!fd)
		return fd;
	bool locked = false;
	if (!in_time([&] {
		    locked = flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
		    return locked || errno != EWOULDBLOCK;
	    }))
		return std::nullopt;
	return locked ? std::move(fd) : unique_fd();
}

// Whether a and b are the same directory, not a mount root.
static bool same_unmounted_dir(int a, int b)
{
	struct statx sa, sb;
	unsigned mask = STATX_TYPE | STATX_INO;

	return cached_statx(a, mask, sa) && cached_statx(b, mask, sb) &&
	       sa.stx_ino == sb.stx_ino &&
	       sa.stx_dev_major == sb.stx_dev_major &&
	       sa.stx_dev_minor == sb.stx_dev_minor &&
	       !(sb.stx_attributes_mask & sb.stx_attributes &
	           STATX_ATTR_MOUNT_ROOT);
}

void detach(int fd)
{
	std::string self = "/proc/self/fd/" + std::to_string(fd);

	if (umount2(self.c_str(), MNT_DETACH) != 0 && errno != EINVAL)
		warn("unmount");
}

// Opens the directory that holds the last of parts, from / or the working
// directory, one component at a time, none of them a symbolic link.
static unique_fd open_parent(
    const char *path, const std::vector<std::string> &parts)
{
	unique_fd at(
	    open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
	std::string walked = path[0] == '/' ? "/" : "";

	for (std::size_t i = 0; at && i + 1 < parts.size(); i++) {
		walked += (i > 0 ? "/" : "") + parts[i];
		unique_fd next = open_entry(at.get(), parts[i]);
		struct statx stx;
		if (!next || !cached_statx(next.get(), STATX_TYPE, stx)) {
			warn("%s", path);
			return unique_fd();
		}
		if (S_ISLNK(stx.stx_mode)) {
			warnx(
			    "%s: %s is a symbolic link", path, walked.c_str());
			return unique_fd();
		}
		if (!S_ISDIR(stx.stx_mode)) {
			errno = ENOTDIR;
			warn("%s", path);
			return unique_fd();
		}
		at = std::move(next);
	}
	if (!at)
		warn("%s", path);
	return at;
}

// Detaches the mount at fd, told, when it is a dead cpuidfs's: a server
// killed while a reader held a file leaves its mount behind, busy for
// umount, and detached it goes when the last reader lets go.  False, told,
// for any other mount, left alone.
static bool detach_dead(int fd, const char *path)
{
	switch (what_is_mounted(fd)) {
	case mounted::other:
	case mounted::live_cpuidfs:
		warnx("%s: busy: already a mount point", path);
		return false;
	case mounted::silent_cpuidfs:
		warnx("%s: busy: a cpuidfs mount whose server does not answer",
		    path);
		return false;
	case mounted::dead_cpuidfs:
		break;
	}
	detach(fd);
	warnx("%s: detached a dead cpuidfs mount", path);
	return true;
}

std::optional<mount_point> open_mount_point(const char *path)
{
	std::vector<std::string> parts = components(path);
	// The root is a mount already.
	if (parts.empty()) {
		warnx("%s: busy: already a mount point", path);
		return std::nullopt;
	}
	const std::string &name = parts.back();
	if (name == "." || name == "..") {
		warnx("%s: ends in . or ..", path);
		return std::nullopt;
	}
	unique_fd parent = open_parent(path, parts);
	if (!parent)
		return std::nullopt;
	for (;;) {
		unique_fd dir = open_entry(parent.get(), name);
		struct statx stx;
		if (!dir || !cached_statx(dir.get(), STATX_TYPE, stx)) {
			warn("%s", path);
			return std::nullopt;
		}
		if (S_ISLNK(stx.stx_mode)) {
			warnx("%s: is a symbolic link", path);
			return std::nullopt;
		}
		if (!S_ISDIR(stx.stx_mode)) {
			errno = ENOTDIR;
			warn("%s", path);
			return std::nullopt;
		}
		if (!(stx.stx_attributes_mask & stx.stx_attributes &
		        STATX_ATTR_MOUNT_ROOT)) {
			std::optional<unique_fd> lock = lock_dir(dir.get());
			if (!lock) {
				warnx(
				    "%s: busy: another mount under way", path);
				return std::nullopt;
			}
			unique_fd now = open_entry(parent.get(), name);
			if (now && same_unmounted_dir(dir.get(), now.get()))
				return mount_point{path, std::move(parent),
				    name, std::move(dir), {}, std::move(*lock)};
			// Mounted, or replaced, meanwhile.
			continue;
		}
		// Detached, look again at what it covered.
		if (!detach_dead(dir.get(), path))
			return std::nullopt;
	}
}

// Owned by root, as libfuse makes root's mounts; the kernel checks the
// files' modes for every reader.  Not read-only: as on the kernel's
// device, an open for writing succeeds and writes fail.  The root is of
// the type of what it covers, as the kernel wants: a directory, or a
// processor's file in cpuidfs's own tree.  Only the directories are open
// to other users: on a processor's file, whose mode lets only root open
// it, the kernel refuses anyone else before asking the file's one thread,
// so that no user's stat or failed open waits in line with root's reads.
static std::vector<std::pair<std::string, std::string>> fuse_options(
    const mount_point &mp, int fuse_fd, std::size_t max_read)
{
	struct statx stx;
	unsigned type = S_IFDIR;

	if (cached_statx(mp.dir.get(), STATX_TYPE, stx))
		type = stx.stx_mode & S_IFMT;
	char root_mode[16];
	std::snprintf(root_mode, sizeof(root_mode), "%o", type);
	std::vector<std::pair<std::string, std::string>> options = {
	    {"fd", std::to_string(fuse_fd)}, {"rootmode", root_mode},
	    {"user_id", "0"}, {"group_id", "0"}, {"default_permissions", ""},
	    {"max_read", std::to_string(max_read)}};
	if (type == S_IFDIR)
		options.emplace_back("allow_other", "");
	return options;
}

// A new mount of the file system, attached nowhere yet; nothing when the
// kernel has no fsopen(2) (before 5.2, or under valgrind 3.19), with errno
// ENOSYS.
static unique_fd new_mount(
    const mount_point &mp, int fuse_fd, std::size_t max_read)
{
	unique_fd fs(fsopen("fuse", FSOPEN_CLOEXEC));
	if (!fs)
		return fs;
	bool ok = fsconfig(fs.get(), FSCONFIG_SET_STRING, "source", "cpuidfs",
	              0) == 0 &&
	          fsconfig(fs.get(), FSCONFIG_SET_STRING, "subtype", "cpuidfs",
	              0) == 0;
	for (const auto &[key, value] : fuse_options(mp, fuse_fd, max_read))
		ok = ok &&
		     (value.empty() ? fsconfig(fs.get(), FSCONFIG_SET_FLAG,
		                          key.c_str(), nullptr, 0)
		                    : fsconfig(fs.get(), FSCONFIG_SET_STRING,
		                          key.c_str(), value.c_str(), 0)) == 0;
	if (!ok ||
	    fsconfig(fs.get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0)
		return unique_fd();
	return unique_fd(fsmount(
	    fs.get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV));
}

// Without fsopen(2): mount(2) on the held directory, by its name in /proc,
// and the mount read back from mp's name just after.
static bool mount_by_name(mount_point &mp, int fuse_fd, std::size_t max_read)
{
	std::string options;
	for (const auto &[key, value] : fuse_options(mp, fuse_fd, max_read))
		options += (options.empty() ? "" : ",") + key +
		           (value.empty() ? "" : "=" + value);
	std::string self = "/proc/self/fd/" + std::to_string(mp.dir.get());

	if (mount("cpuidfs", self.c_str(), "fuse.cpuidfs", MS_NOSUID | MS_NODEV,
	        options.c_str()) != 0) {
		warn("%s: mount", mp.path.c_str());
		return false;
	}
	unique_fd now = open_entry(mp.parent.get(), mp.name);
	mp.mnt = now ? mount_of(now.get()) : mount_id{};
	return true;
}

bool mount_fuse(mount_point &mp, int fuse_fd, std::size_t max_read)
{
	// Let go once the mount is made, or not.
	unique_fd lock = std::move(mp.lock);
	unique_fd m = new_mount(mp, fuse_fd, max_read);
	if (!m && errno == ENOSYS)
		return mount_by_name(mp, fuse_fd, max_read);
	if (!m || move_mount(m.get(), "", mp.dir.get(), "",
	              MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
		warn("%s: mount", mp.path.c_str());
		return false;
	}
	mp.mnt = mount_of(m.get());
	// The directory held may have been renamed since it was opened: the
	// mount must be where its name leads, or nowhere.  A rename that
	// found it no mount point yet may still be under way, holding the
	// parent; any rename in the parent waits for it, this one too, which
	// changes nothing: the name onto itself, refused as it exists.
	renameat2(mp.parent.get(), mp.name.c_str(), mp.parent.get(),
	    mp.name.c_str(), RENAME_NOREPLACE);
	unique_fd now = open_entry(mp.parent.get(), mp.name);
	if (!now || !(mount_of(now.get()) == mp.mnt)) {
		detach(m.get());
		warnx("%s: moved while being mounted", mp.path.c_str());
		return false;
	}
	// Held no longer, so that an umount from outside isn't refused as
	// busy: the mount is known by its id from here on.
	return true;
}

bool still_mounted(const mount_point &mp)
{
	return find_mount(mp.mnt).has_value();
}

unique_fd open_mount(const mount_point &mp)
{
	// Renamed from another mount namespace, the directory takes the
	// mount along; the table tells where it is.  A few tries, for a
	// rename between reading the table and opening the place.
	for (int tries = 0; tries < 3; tries++) {
		std::optional<listed_mount> m = find_mount(mp.mnt);
		if (!m)
			break;
		unique_fd now(
		    open(m->point.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
		if (now && mount_of(now.get()) == mp.mnt)
			return now;
	}
	return unique_fd();
}

void unmount(const mount_point &mp)
{
	if (unique_fd now = open_mount(mp))
		detach(now.get());
}
