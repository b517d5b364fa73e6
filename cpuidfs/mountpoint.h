// Where cpuidfs mounts: a directory reached without following a symbolic
// link and held open from the first look at it to the mount, and the mount
// then known by the mount itself, so that renaming or replacing anything on
// its path can't redirect the mount or the unmount.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sys/types.h>

#include "unique_fd.h"

// A mount as this namespace's mount table lists it: its id, and the device
// of its file system, which no other file system has while it exists.
struct mount_id {
	std::uint64_t id = 0;
	dev_t dev = 0;
	bool operator==(const mount_id &) const = default;
};

struct mount_point {
	std::string path; // as given, for messages
	unique_fd parent; // the directory that holds it
	std::string name; // its name in parent
	unique_fd dir;    // itself, O_PATH
	mount_id mnt;     // the mount made on it, once made
	// Held by one cpuidfs at a time, until it has mounted.
	unique_fd lock = unique_fd();
};

// Opens path as a mount point: a directory with nothing mounted on it,
// reached through no symbolic link, and whose last component is a name
// (not . or ..).  A dead cpuidfs mount there (its server gone) is detached
// first; any other mount is refused, as is a cpuidfs mount whose server
// doesn't answer in time.  The directory stays locked against another
// cpuidfs mounting there until mount_fuse.  On failure the reason has been
// told.
std::optional<mount_point> open_mount_point(const char *path);

// Mounts on mp the FUSE file system served through fuse_fd, checked against
// its files' owner and mode for every user, with a root of the type of mp's
// entry, a directory or a file.  False, told, when that fails, or when mp's
// name no longer leads to the mount made.
bool mount_fuse(mount_point &mp, int fuse_fd, std::size_t max_read);

// Whether the mount made on mp is still in the mount table, wherever it is.
bool still_mounted(const mount_point &mp);

// The root of the mount made on mp, O_PATH, wherever it is now, when it is
// still there and uncovered.
unique_fd open_mount(const mount_point &mp);

// Detaches the mount made on mp, wherever it is now, when it is still there
// and uncovered: a mount made on top of it is left alone, and it with it.
void unmount(const mount_point &mp);

// Detaches the mount whose root fd is, wherever it is.
void detach(int fd);
