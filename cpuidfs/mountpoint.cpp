#include "mountpoint.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include <err.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

// A mount's id that is never reused (Linux 6.8); older kernels answer
// with the reusable one, which serves as well while the mount exists.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x4000U
#endif

// The directory holding path, and path's name in it.
static std::pair<std::string, std::string> split(std::string path)
{
	while (path.size() > 1 && path.back() == '/')
		path.pop_back();
	std::size_t slash = path.rfind('/');
	if (path == "/")
		return {"/", "."};
	if (slash == std::string::npos)
		return {".", path};
	return {
	    slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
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

static std::uint64_t mount_id(int fd)
{
	struct statx stx;

	if (!cached_statx(fd, STATX_MNT_ID_UNIQUE, stx) ||
	    !(stx.stx_mask & (STATX_MNT_ID | STATX_MNT_ID_UNIQUE)))
		return 0;
	return stx.stx_mnt_id;
}

// The file system type mountinfo gives the mount with the (reusable) id.
static std::string fs_type(std::uint64_t id)
{
	std::ifstream in("/proc/self/mountinfo");

	for (std::string line; std::getline(in, line);) {
		std::istringstream fields(line);
		std::uint64_t mount;
		if (!(fields >> mount) || mount != id)
			continue;
		std::size_t dash = line.find(" - ");
		if (dash == std::string::npos)
			return "";
		std::istringstream rest(line.substr(dash + 3));
		std::string type;
		rest >> type;
		return type;
	}
	return "";
}

// A cpuidfs mount whose server has gone: FUSE answers every request
// with ENOTCONN.  A live one answers this one.
static bool dead_cpuidfs(int fd, std::uint64_t id)
{
	struct statx stx;

	if (fs_type(id) != "fuse.cpuidfs")
		return false;
	return statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_TYPE,
	           &stx) != 0 &&
	       errno == ENOTCONN;
}

// Detaches the mount whose root fd is, wherever it is now.
static void detach(int fd)
{
	std::string self = "/proc/self/fd/" + std::to_string(fd);

	if (umount2(self.c_str(), MNT_DETACH) != 0 && errno != EINVAL)
		warn("unmount");
}

std::optional<mount_point> open_mount_point(const char *path)
{
	auto [parent_path, name] = split(path);
	unique_fd parent(
	    open(parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
	if (!parent) {
		warn("%s", path);
		return std::nullopt;
	}
	for (;;) {
		unique_fd dir = open_entry(parent.get(), name);
		struct statx stx;
		if (!dir ||
		    !cached_statx(dir.get(), STATX_TYPE | STATX_MNT_ID, stx)) {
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
		        STATX_ATTR_MOUNT_ROOT))
			return mount_point{
			    path, std::move(parent), name, std::move(dir), 0};
		if (!dead_cpuidfs(dir.get(), stx.stx_mnt_id)) {
			warnx("%s: busy: already a mount point", path);
			return std::nullopt;
		}
		// A server killed while a reader held a file leaves its
		// mount behind, busy for umount: detached, it goes when the
		// last reader lets go.  Then look again at what it covered.
		detach(dir.get());
		warnx("%s: detached a dead cpuidfs mount", path);
	}
}

bool mount_fuse(mount_point &mp, int fuse_fd, std::size_t max_read)
{
	// Owned by root, as libfuse makes root's mounts; the kernel checks
	// the files' modes for every reader.  Not read-only: as on the
	// kernel's device, an open for writing succeeds and writes fail.
	std::string options = "fd=" + std::to_string(fuse_fd) +
	                      ",rootmode=40000,user_id=0,group_id=0,"
	                      "allow_other,default_permissions,max_read=" +
	                      std::to_string(max_read);
	// The held directory, by its name in /proc: whatever its path has
	// become, the mount goes there.
	std::string self = "/proc/self/fd/" + std::to_string(mp.dir.get());

	if (mount("cpuidfs", self.c_str(), "fuse.cpuidfs", MS_NOSUID | MS_NODEV,
	        options.c_str()) != 0) {
		warn("%s: mount", mp.path.c_str());
		return false;
	}
	// The mount on top there now is this one (another of root's, made
	// there in the same instant, would be taken for it).
	unique_fd now = open_entry(mp.parent.get(), mp.name);
	mp.mnt = now ? mount_id(now.get()) : 0;
	return true;
}

// What is at the mount point now, if it is still the mount made there.
static unique_fd our_mount(const mount_point &mp)
{
	unique_fd now = open_entry(mp.parent.get(), mp.name);

	if (now && mount_id(now.get()) != mp.mnt)
		now = unique_fd();
	return now;
}

bool still_mounted(const mount_point &mp)
{
	return static_cast<bool>(our_mount(mp));
}

void unmount(const mount_point &mp)
{
	if (unique_fd now = our_mount(mp))
		detach(now.get());
}
