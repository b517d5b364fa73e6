#include "session.h"

#include <cerrno>
#include <cstdlib>

#include <err.h>
#include <fcntl.h>

#include "unique_fd.h"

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

std::unique_ptr<session> session::mount(served_fs &fs, mount_point &mp)
{
	unique_fd fuse(open("/dev/fuse", O_RDWR | O_CLOEXEC));
	if (!fuse) {
		warn("/dev/fuse");
		return nullptr;
	}
	if (!mount_fuse(mp, fuse.get(), max_read))
		return nullptr;

	// The session checks the kernel's largest read against its own.
	std::string options = "max_read=" + std::to_string(max_read);
	char name[] = "cpuidfs", dash_o[] = "-o";
	char *argv[] = {name, dash_o, options.data(), nullptr};
	fuse_args args = FUSE_ARGS_INIT(3, argv);
	fuse_session *se =
	    fuse_session_new(&args, &fs_ops, sizeof(fs_ops), &fs);
	fuse_opt_free_args(&args);
	std::unique_ptr<session> s(se ? new session(se) : nullptr);
	// libfuse takes a /dev/fuse mounted already by this name, and the
	// session closes it at its end.
	std::string fd_name = "/dev/fd/" + std::to_string(fuse.get());
	if (!s || fuse_session_mount(se, fd_name.c_str()) != 0) {
		unmount(mp);
		return nullptr;
	}
	int taken = fuse.release();
	if (!answer_init(se, mp.path)) {
		unmount(mp);
		return nullptr;
	}
	// Taken after poll, never waiting in the read.
	fcntl(taken, F_SETFL, fcntl(taken, F_GETFL) | O_NONBLOCK);
	return s;
}

session::~session()
{
	fuse_session_destroy(se);
}

void session::forget_name(const std::string &name)
{
	fuse_lowlevel_notify_inval_entry(
	    se, FUSE_ROOT_ID, name.c_str(), name.size());
}

session::taken session::take(const std::string &path, fuse_buf &buf)
{
	int res = fuse_session_receive_buf(se, &buf);
	if (res == -EINTR || res == -EAGAIN || res == -ENOENT)
		return taken::none;
	if (res < 0) {
		errno = -res;
		warn("%s", path.c_str());
		return taken::failed;
	}
	if (res == 0)
		return taken::ended;
	fuse_session_process_buf(se, &buf);
	// libfuse has told why it refused the session.
	return fuse_session_exited(se) ? taken::failed : taken::none;
}
