// The device's files: a directory per processor holding its cpuid file,
// served through FUSE's low-level interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include <fuse_lowlevel.h>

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

// What one mount serves: the session's user data.
struct device {
	explicit device(const source &s) : src(s) {}

	const source &src;
	// Each open file until its release.  The kernel sends a release
	// after the close that caused it, so the last ones may never come
	// before serving stops: they go with the device.
	std::map<const device_file *, std::unique_ptr<device_file>> files;
};

extern const fuse_lowlevel_ops device_ops;
