// The device's files: a directory per processor holding its cpuid file,
// served through FUSE's low-level interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include <fuse_lowlevel.h>

#include "source.h"

// One read answers at most this many bytes; the kernel is told so at mount
// time and at the session's start.
constexpr std::size_t max_read = std::size_t{64} * 1024;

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
