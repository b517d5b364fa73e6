#include "processor.h"

#include <cerrno>
#include <cstdint>

#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "live.h"

// Makes an eventfd readable.  A counter that only overflows after 2^64 - 1
// events: never blocks.
static void poke(int event_fd)
{
	std::uint64_t one = 1;
	ssize_t n = write(event_fd, &one, sizeof(one));
	(void)n;
}

static void drain(int event_fd)
{
	std::uint64_t n;
	ssize_t got = read(event_fd, &n, sizeof(n));
	(void)got;
}

server_events::server_events() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void server_events::tell()
{
	poke(fd.get());
}

void server_events::heard()
{
	drain(fd.get());
}

processor_server::processor_server(const source &s, std::size_t index,
    const mount_point &tree, const std::vector<unsigned> &allowed,
    server_events &events)
    : dev(s, index), cpu(s.cpus[index]), tree(tree), allowed(allowed),
      path(tree.path + "/" + std::to_string(cpu) + "/cpuid"), events(events),
      wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      thread(&processor_server::run, this)
{
}

processor_server::~processor_server()
{
	{
		std::lock_guard<std::mutex> hold(lock);
		stop = true;
	}
	release();
	poke(wake.get());
	thread.join();
}

// Lets the thread leave its processor, to mount or to end: bound there, it
// would first wait for its turn behind that processor's work.
void processor_server::release()
{
	if (pid_t t = tid.load())
		live::unpin_thread(t, allowed);
}

void processor_server::set_there(bool now)
{
	{
		std::lock_guard<std::mutex> hold(lock);
		if (there == now)
			return;
		there = now;
		if (!now)
			went = true;
	}
	if (now)
		release();
	poke(wake.get());
}

// The entry named in dir, not followed if a symbolic link, or what is
// mounted on it.
static unique_fd open_entry(int dir, const char *name, int flags = 0)
{
	return unique_fd(
	    openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | flags));
}

static bool is_mount_root(int fd)
{
	struct statx stx;

	return statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE,
	           &stx) == 0 &&
	       (stx.stx_attributes_mask & stx.stx_attributes &
	           STATX_ATTR_MOUNT_ROOT);
}

// The processor's file in the tree whose root is given, or what is mounted
// on it; nothing once the processor's directory is gone.
static unique_fd open_file(const unique_fd &root, unsigned cpu, unique_fd &dir)
{
	if (!root)
		return unique_fd();
	dir = open_entry(root.get(), std::to_string(cpu).c_str(), O_DIRECTORY);
	if (!dir)
		return unique_fd();
	return open_entry(dir.get(), "cpuid");
}

// Mounting takes a few wake-ups of this thread, for the tree's answers and
// the new mount's first request.  Bound to its processor, the thread would
// wait for each behind whatever runs there: a real-time task, spinners at
// nice -20, another cpuidfs's reads; a mount took seconds so, and a
// processor brought back online stayed without one.  So it mounts from
// wherever it may run, and goes back to its processor to serve.
void processor_server::mount_file()
{
	live::unpin(allowed);
	{
		std::lock_guard<std::mutex> hold(lock);
		went = false;
	}
	unique_fd root = open_mount(tree);
	unique_fd dir, file = open_file(root, cpu, dir);
	// A mount left on the file is a dead one of this tree's own, whose
	// directory was never looked up while the processor was offline.
	if (file && is_mount_root(file.get())) {
		detach(file.get());
		file = open_file(root, cpu, dir);
	}
	if (!file || is_mount_root(file.get()))
		return;
	mount_point mp{path, std::move(dir), "cpuid", std::move(file), {}};
	fs = session::mount(dev, mp);
	// Known by the mount table from here on: held, the tree's directory
	// and file would keep the tree busy for umount, and alive after it.
	mp.parent = unique_fd();
	mp.dir = unique_fd();
	made = std::move(mp);
}

bool processor_server::reconcile()
{
	bool want, gone;
	{
		std::lock_guard<std::mutex> hold(lock);
		if (stop)
			return false;
		want = there;
		gone = went;
	}
	// The kernel has detached the mount, or will once its readers let it
	// go: a reader that holds the file reads errors from now on, as from
	// an offline processor.  This thread may see the processor back
	// before it saw it go, behind that processor's work.
	if (gone)
		fs.reset();
	if (want && !fs && !retired)
		mount_file();
	return true;
}

// After the kernel ended the session: false, told, when it left the mount
// there, dead (its connection aborted).
bool processor_server::check_end()
{
	{
		std::lock_guard<std::mutex> hold(lock);
		if (went)
			return true;
	}
	// By the mount table: a walk through the tree now could find it busy
	// for an umount -R that is unmounting it.
	if (made && still_mounted(*made)) {
		warnx("%s: connection aborted", path.c_str());
		return false;
	}
	// Unmounted from outside: the tree answers for the file from now on.
	retired = true;
	return true;
}

void processor_server::run()
{
	tid = gettid();
	bool started = false;
	while (reconcile()) {
		if (!started) {
			started = true;
			events.settled++;
			events.tell();
		}
		// Live, a read runs CPUID here; replayed, the reader that
		// moves to the processor it reads runs here too.  Bound once
		// the mount is made, and again after each.
		live::pin_to(cpu);
		pollfd fds[] = {
		    {wake.get(), POLLIN, 0}, {fs ? fs->fd() : -1, POLLIN, 0}};
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			warn("poll");
			break;
		}
		if (fds[0].revents)
			drain(wake.get());
		if (!fs || !fds[1].revents)
			continue;
		switch (fs->take(path)) {
		case session::taken::none:
			continue;
		case session::taken::ended:
			fs.reset();
			if (check_end())
				continue;
			break;
		case session::taken::failed:
			break;
		}
		break;
	}
	if (!started)
		return;
	// Ended by anything but a stop: serving failed, and was told.
	std::lock_guard<std::mutex> hold(lock);
	if (!stop) {
		events.failed = true;
		events.tell();
	}
}
