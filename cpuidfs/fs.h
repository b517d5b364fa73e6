// The device's files: a directory per processor holding its cpuid file,
// served through FUSE's low-level interface.
#pragma once

#include <cstddef>

#include <fuse_lowlevel.h>

// One read answers at most this many bytes; the kernel is told so at mount
// time and at the session's start.
constexpr std::size_t max_read = 64 * 1024;

// The operations; the session's user data is the source (source.h) served.
extern const fuse_lowlevel_ops device_ops;
