#include "server.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>

#include "fs.h"

// The mount behaves as the kernel's device files do: opens for writing
// succeed (and writes fail), checked against owner and mode for every user.
static std::string mount_options()
{
	return "allow_other,default_permissions,fsname=cpuidfs,"
	       "subtype=cpuidfs,max_read=" +
	       std::to_string(max_read);
}

std::unique_ptr<server> server::start(const source &s, const std::string &dir)
{
	std::string options = mount_options();
	char name[] = "cpuidfs", dash_o[] = "-o";
	char *argv[] = {name, dash_o, options.data(), nullptr};
	fuse_args args = FUSE_ARGS_INIT(3, argv);

	unique_fd stop_fd(eventfd(0, EFD_CLOEXEC));
	if (!stop_fd) {
		std::fprintf(
		    stderr, "cpuidfs: eventfd: %s\n", std::strerror(errno));
		return nullptr;
	}
	std::unique_ptr<server> srv(new server(s, std::move(stop_fd)));
	fuse_session *se =
	    fuse_session_new(&args, &device_ops, sizeof(device_ops), &srv->dev);
	// Parsing may have copied the arguments; the session keeps none.
	fuse_opt_free_args(&args);
	if (!se)
		return nullptr;
	if (fuse_session_mount(se, dir.c_str()) != 0) {
		fuse_session_destroy(se);
		return nullptr;
	}
	srv->se = se;
	// The worker waits in poll, so that stop() can end it, and then
	// takes the request without blocking: one whose caller was killed in
	// the meantime is withdrawn, leaving nothing to read.
	int fd = fuse_session_fd(se);
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

	srv->worker = std::thread(&server::serve, srv.get());
	return srv;
}

server::server(const source &s, unique_fd stop_fd)
    : dev(s), stop_fd(std::move(stop_fd))
{
}

server::~server()
{
	stop();
	if (worker.joinable())
		worker.join();
	if (se) {
		fuse_session_unmount(se);
		fuse_session_destroy(se);
	}
}

void server::stop()
{
	std::uint64_t one = 1;

	// The counter is never read, so the descriptor stays readable; a
	// write fails only when the counter is already huge.
	ssize_t n = write(stop_fd.get(), &one, sizeof(one));
	(void)n;
}

// Serves requests, one at a time, until stop() or the end of the mount.
//
// One thread serves the fastest.  Answering takes about a microsecond and
// never blocks, while every further thread waiting on the device added as
// much again to each read: FUSE wakes all of them for each request (its
// wake-up names no event, so EPOLLEXCLUSIVE can't hold it to one).  Readers
// of several processors at once are served in turn, and a live read binds
// the thread to its processor first, whichever one was asked before.
void server::serve()
{
	pollfd fds[] = {
	    {fuse_session_fd(se), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
	fuse_buf buf = {};

	for (;;) {
		if (poll(fds, 2, -1) < 0) {
			if (errno == EINTR)
				continue;
			std::fprintf(stderr, "cpuidfs: poll: %s\n",
			    std::strerror(errno));
			break;
		}
		if (fds[1].revents)
			break;
		int res = fuse_session_receive_buf(se, &buf);
		if (res == -EINTR || res == -EAGAIN)
			continue;
		// 0: unmounted, or the connection was aborted.
		if (res <= 0)
			break;
		fuse_session_process_buf(se, &buf);
	}
	std::free(buf.mem);
	stop();
}
