// The device's files, served through FUSE's low-level interface: the whole
// tree, a directory per processor holding its cpuid file, or one
// processor's cpuid file alone, as the root of a mount of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <fuse_lowlevel.h>

#include "live.h"
#include "source.h"

// A read answers at most 4096 records, 64 KiB.  The kernel is told at mount
// time and at the session's start that requests go up to one record more
// (at most 18 pages of any buffer, within the 32 it puts in one request), so
// that a request of 64 KiB is a read of 64 KiB, never the first piece of a
// larger one whose next piece would come at a byte offset.
constexpr std::size_t max_read = std::size_t{4097} * 16;

// An open cpuid file.
struct opened_file {
	unsigned cpu;
	std::uint64_t reads = 0;
};

// A request for a processor's file that reached the tree, to be answered by
// the thread that serves that processor, as its own mount's are.
struct handed_request {
	enum { open, read, release } kind;
	std::size_t index; // the processor's, in the source's list
	fuse_req_t req;
	fuse_file_info fi;
	std::size_t size = 0;
	off_t off = 0;
};

// A lookup of a processor's name answered by the tree: whether it found its
// directory.
struct lookup_seen {
	std::size_t index;
	bool found;
};

// The file system that one session serves, as its user data: the tree, or
// one processor's file.  Each session is served by one thread at a time.
struct served_fs {
	// The tree, or the file of the processor with that index in the
	// source's list.
	explicit served_fs(
	    const source &s, std::optional<std::size_t> only = std::nullopt)
	    : src(s), processor(only)
	{
	}

	const source &src;
	std::optional<std::size_t> processor;
	// The tree's, queued as answered for the thread that serves the tree:
	// its lookups of processors, and the requests for their files, which
	// it never answers itself.
	std::vector<lookup_seen> lookups;
	std::vector<handed_request> handed;
	// A processor's: the reads answered, and the thread that asked last.
	std::uint64_t reads = 0;
	pid_t reader = 0;
	// Each open file until its release.  The kernel sends a release
	// after the close that caused it, so the last ones may never come
	// before serving stops: they go with the file system.
	std::map<const opened_file *, std::unique_ptr<opened_file>> opened;
};

extern const fuse_lowlevel_ops fs_ops;

// Answers a request that the tree handed over, with fs the processor's.
void answer_handed(served_fs &fs, handed_request &r);
