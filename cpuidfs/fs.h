// The device's files, served through FUSE's low-level interface: the whole
// tree, a directory per processor holding its cpuid file, or one
// processor's cpuid file alone, as the root of a mount of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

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
struct device_file {
	unsigned cpu;
	std::uint64_t reads = 0;
};

// What one session serves: its user data.  Each session is served by one
// thread at a time.
struct device {
	// The tree, or the file of the processor with that index in the
	// source's list.
	explicit device(
	    const source &s, std::optional<std::size_t> only = std::nullopt)
	    : src(s), processor(only)
	{
	}

	const source &src;
	std::optional<std::size_t> processor;
	// Told, in the tree, whether a processor's directory was there for
	// a lookup of its name, as the lookup is answered.
	std::function<void(std::size_t index, bool there)> looked_up;
	// Live, the policy of the thread that serves this device's reads.
	live::read_priority priority;
	// Each open file until its release.  The kernel sends a release
	// after the close that caused it, so the last ones may never come
	// before serving stops: they go with the device.
	std::map<const device_file *, std::unique_ptr<device_file>> files;
	// The answer to one read, allocated at the first.
	std::unique_ptr<replay::regs[]> replies;
};

extern const fuse_lowlevel_ops device_ops;
