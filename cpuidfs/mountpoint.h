// Where cpuidfs mounts: a directory held open from the first look at it to
// the unmount, so that renaming or replacing anything on its path can't
// redirect either.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "unique_fd.h"

struct mount_point {
	std::string path;  // as given, for messages
	unique_fd parent;  // the directory that holds it
	std::string name;  // its name in parent
	unique_fd dir;     // itself, O_PATH
	std::uint64_t mnt; // the id of the mount made on it, once made
};

// Opens path as a mount point: a directory, itself no symbolic link, with
// nothing mounted on it.  A dead cpuidfs mount there (its server gone) is
// detached first; any other mount is refused.  On failure the reason has
// been told.
std::optional<mount_point> open_mount_point(const char *path);

// Mounts on mp the FUSE file system served through fuse_fd, read-only and
// checked against its files' owner and mode for every user.  False, told,
// when that fails.
bool mount_fuse(mount_point &mp, int fuse_fd, std::size_t max_read);

// Whether the mount made on mp is still there.
bool still_mounted(const mount_point &mp);

// Detaches the mount made on mp, when it is still there: another mount
// that has taken its place is left alone.
void unmount(const mount_point &mp);
