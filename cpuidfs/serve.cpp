#include "serve.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "live.h"
#include "unique_fd.h"

// Every processor answers its own readers, as with the kernel's driver.  A
// FUSE connection has one queue of requests, and a thread reading it can't
// choose which it takes: a request for processor 5 handed from the thread
// that took it to one bound to processor 5 costs a second wake-up, which
// doubled a read's time, and the one thread all requests pass through
// became the bottleneck of readers in parallel.  So each processor's file
// is a FUSE mount of its own, over the tree's file, and its thread is the
// only one that reads that mount's requests.
mounted_device::mounted_device(const source &s, mount_point mp)
    : dev(s), where(std::move(mp)), allowed(live::allowed_cpus()),
      servers(s.cpus.size())
{
	dev.looked_up = [this](std::size_t index, bool there) {
		looked_up(index, there);
	};
}

std::unique_ptr<mounted_device> mounted_device::mount(
    const source &s, mount_point mp)
{
	// Any user's requests come to the tree: it never runs at a
	// real-time priority, whatever this process was started with.
	live::leave_real_time();
	std::unique_ptr<mounted_device> m(new mounted_device(s, std::move(mp)));
	if (!m->events.fd)
		return nullptr;
	m->tree = session::mount(m->dev, m->where);
	if (!m->tree)
		return nullptr;

	// Each processor's thread mounts its file through the tree, which
	// is served meanwhile.  A program that opens a file before its mount
	// is made is served by the tree.
	listing now(s);
	for (std::size_t i = 0; i < s.cpus.size(); i++)
		if (now.has(s.cpus[i]) && m->serves_alone(i)) {
			m->start_server(i);
			m->starting++;
		}
	if (m->loop(-1, nullptr) == served::failed)
		return nullptr;
	return m;
}

mounted_device::~mounted_device()
{
	unmount(where);
	// A processor's thread may be waiting on the tree, to mount: ended,
	// the tree fails that.
	tree.reset();
	servers.clear();
}

// A processor that this process may run on has a thread of its own there;
// any other is served by the tree, which refuses it live.
bool mounted_device::serves_alone(std::size_t index) const
{
	return std::binary_search(
	    allowed.begin(), allowed.end(), dev.src.cpus[index]);
}

// Called as the tree answers: a processor brought online gets its mount,
// and a thread if it had none.
void mounted_device::looked_up(std::size_t index, bool there)
{
	if (servers[index])
		servers[index]->set_there(there);
	else if (there && serves_alone(index))
		start_server(index);
}

void mounted_device::start_server(std::size_t index)
{
	servers[index] = std::make_unique<processor_server>(
	    dev.src, index, where, allowed, events);
}

served mounted_device::serve(int signal_fd, const signal_handler &on_signal)
{
	// Unmounted while mount was starting the processors' threads.
	if (gone && !told_gone) {
		told_gone = true;
		return served::unmounted;
	}
	return loop(signal_fd, &on_signal);
}

// One request at a time, in the order they come: the tree's are few, a
// lookup for each program that opens a processor's file.  Without
// on_signal, until every processor's thread has started.
served mounted_device::loop(int signal_fd, const signal_handler *on_signal)
{
	pollfd fds[] = {{signal_fd, POLLIN, 0}, {events.fd.get(), POLLIN, 0},
	    {gone ? -1 : tree->fd(), POLLIN, 0}};

	for (;;) {
		if (!on_signal && events.settled >= starting)
			return served::stopped;
		if (poll(fds, 3, -1) < 0) {
			if (errno == EINTR)
				continue;
			warn("poll");
			return served::failed;
		}
		if (fds[0].revents) {
			signalfd_siginfo si;
			if (read(signal_fd, &si, sizeof(si)) != sizeof(si)) {
				warn("read signals");
				return served::failed;
			}
			if (!(*on_signal)(si))
				return served::stopped;
		}
		if (fds[1].revents) {
			events.heard();
			if (events.failed)
				return served::failed;
		}
		if (!fds[2].revents)
			continue;
		switch (tree->take(where.path)) {
		case session::taken::none:
			continue;
		case session::taken::failed:
			return served::failed;
		case session::taken::ended:
			break;
		}
		// The kernel ended the session: the file system was unmounted,
		// or its connection aborted, which leaves a dead mount.
		gone = true;
		fds[2].fd = -1;
		if (still_mounted(where)) {
			warnx("%s: connection aborted", where.path.c_str());
			return served::failed;
		}
		if (on_signal) {
			told_gone = true;
			return served::unmounted;
		}
	}
}
