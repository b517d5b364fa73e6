#include "serve.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <err.h>
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include "unique_fd.h"

// A live read runs CPUID on the processor asked for, whatever else runs
// there.  At a real-time priority the serving thread takes that processor
// as soon as a request comes, much as the kernel's driver interrupts it;
// it only ever waits in poll, so it takes nothing from it otherwise.  The
// command under run starts with the ordinary policy again.
static void serve_at_real_time_priority()
{
	sched_param p = {};
	p.sched_priority = 1;
	// Where that isn't allowed (no CAP_SYS_NICE, a zero RLIMIT_RTPRIO,
	// a policy set already), it serves as the caller runs.
	sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &p);
}

// FUSE's start-up handshake: INIT, the kernel's first request, queued as
// the file system was mounted.  Until it is answered every reader waits;
// answered, the mount answers as soon as requests are served.
static bool answer_init(fuse_session *se, const std::string &path)
{
	fuse_buf buf = {};
	int res = fuse_session_receive_buf(se, &buf);

	if (res > 0)
		fuse_session_process_buf(se, &buf);
	std::free(buf.mem);
	if (res <= 0) {
		errno = res < 0 ? -res : ENODEV;
		warn("%s", path.c_str());
		return false;
	}
	// libfuse has told why it refused the session.
	return !fuse_session_exited(se);
}

mounted_device::mounted_device(const source &s, mount_point mp)
    : dev(s), where(std::move(mp))
{
}

std::unique_ptr<mounted_device> mounted_device::mount(
    const source &s, mount_point mp)
{
	unique_fd fuse(open("/dev/fuse", O_RDWR | O_CLOEXEC));
	if (!fuse) {
		warn("/dev/fuse");
		return nullptr;
	}
	if (!mount_fuse(mp, fuse.get(), max_read))
		return nullptr;
	std::unique_ptr<mounted_device> m(new mounted_device(s, std::move(mp)));

	// The session checks the kernel's largest read against its own.
	std::string options = "max_read=" + std::to_string(max_read);
	char name[] = "cpuidfs", dash_o[] = "-o";
	char *argv[] = {name, dash_o, options.data(), nullptr};
	fuse_args args = FUSE_ARGS_INIT(3, argv);
	m->se =
	    fuse_session_new(&args, &device_ops, sizeof(device_ops), &m->dev);
	fuse_opt_free_args(&args);
	// libfuse takes a /dev/fuse mounted already by this name, and the
	// session closes it at its end.
	std::string fd_name = "/dev/fd/" + std::to_string(fuse.get());
	if (!m->se || fuse_session_mount(m->se, fd_name.c_str()) != 0)
		return nullptr;
	int fd = fuse.release();
	if (!answer_init(m->se, m->where.path))
		return nullptr;
	// poll says when a request is there, and it is then taken without
	// blocking: one whose caller was killed meanwhile is withdrawn.
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	if (!s.recorded)
		serve_at_real_time_priority();
	return m;
}

mounted_device::~mounted_device()
{
	unmount(where);
	if (se)
		fuse_session_destroy(se);
}

// One request at a time, in the order they come.  Answering takes about a
// microsecond and never waits, while every further thread waiting on the
// device added as much again to each read: FUSE wakes them all for each
// request.
served mounted_device::serve(int signal_fd,
    const std::function<bool(const signalfd_siginfo &)> &on_signal)
{
	struct request {
		fuse_buf buf = {};
		~request() { std::free(buf.mem); }
	} req;
	pollfd fds[] = {
	    {signal_fd, POLLIN, 0}, {fuse_session_fd(se), POLLIN, 0}};

	for (;;) {
		if (poll(fds, gone ? 1 : 2, -1) < 0) {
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
			if (!on_signal(si))
				return served::stopped;
		}
		if (gone || !fds[1].revents)
			continue;
		int res = fuse_session_receive_buf(se, &req.buf);
		if (res == -EINTR || res == -EAGAIN || res == -ENOENT)
			continue;
		if (res < 0) {
			errno = -res;
			warn("%s", where.path.c_str());
			return served::failed;
		}
		if (res > 0) {
			fuse_session_process_buf(se, &req.buf);
			// libfuse has told why it refused the session.
			if (fuse_session_exited(se))
				return served::failed;
			continue;
		}
		// The kernel ended the session: the file system was unmounted,
		// or its connection aborted, which leaves a dead mount.
		gone = true;
		if (still_mounted(where)) {
			warnx("%s: connection aborted", where.path.c_str());
			return served::failed;
		}
		return served::unmounted;
	}
}
