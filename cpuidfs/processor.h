// One processor's cpuid file served by a thread of its own: a mount of the
// file alone over its place in the tree, so that the kernel hands that
// processor's requests to that thread, and to no other.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fs.h"
#include "mountpoint.h"
#include "session.h"
#include "source.h"
#include "unique_fd.h"

// What the processors' threads tell the thread that serves the tree: one
// descriptor it polls, readable after each.
struct server_events {
	server_events();
	void tell();
	void heard(); // readable no longer, until told again

	unique_fd fd;
	std::atomic<std::size_t> settled{0}; // servers done with their start
	std::atomic<bool> failed{false};     // serving failed, told
};

class processor_server
{
public:
	// Serves the processor with that index in s's list, over its file in
	// the tree mounted at tree.  Its thread runs bound to this machine's
	// processor of the same number: live, the processor itself; replayed,
	// the one a reader such as tolvi moves to.  It mounts from any of the
	// processors allowed.
	processor_server(const source &s, std::size_t index,
	    const mount_point &tree, const std::vector<unsigned> &allowed,
	    server_events &events);

	// Stops the thread and ends the session.  The mount goes with the
	// tree's.
	~processor_server();

	processor_server(const processor_server &) = delete;
	processor_server &operator=(const processor_server &) = delete;

	// Whether the tree's last lookup found the processor's directory.
	// When it did not, the kernel detaches the mount below it, and the
	// thread lets its session go; when it is back, the thread mounts
	// again.
	void set_there(bool now);

private:
	void run();
	bool reconcile();
	void mount_file();
	void release();
	bool check_end();

	device dev;
	unsigned cpu;
	const mount_point &tree;
	std::vector<unsigned> allowed;
	std::string path; // the file's, for messages
	server_events &events;
	std::unique_ptr<session> fs;
	std::optional<mount_point> made; // the file's mount, descriptors closed
	// Unmounted from outside: the tree serves the file from then on.
	bool retired = false;

	std::mutex lock;
	bool there = true;         // under lock
	bool went = false;         // under lock: gone since the mount was made
	bool stop = false;         // under lock
	unique_fd wake;            // an eventfd: there or stop changed
	std::atomic<pid_t> tid{0}; // the thread's, once it runs
	std::thread thread;        // last: it starts once all above is made
};
