// A file system mounted, and the FUSE session that serves it one request at
// a time on whichever thread takes them.
#pragma once

#include <memory>
#include <string>

#include <fuse_lowlevel.h>

#include "fs.h"
#include "mountpoint.h"

class session
{
public:
	// Mounts fs on mp and starts its session.  On failure the reason
	// has been told.
	static std::unique_ptr<session> mount(served_fs &fs, mount_point &mp);

	// Ends the session: the kernel fails every request that comes after,
	// and the mount, if still there, is dead.
	~session();

	session(const session &) = delete;
	session &operator=(const session &) = delete;

	// Readable when a request may be there.
	int fd() const { return fuse_session_fd(se); }

	// Tells the kernel to forget what it kept of the name in the root
	// directory, and to detach what is mounted below it.  The kernel
	// locks that directory first, which a lookup in it holds while it
	// waits for its answer: never called from the session's own thread.
	void forget_name(const std::string &name);

	enum class taken {
		none,   // answered one, or found none there
		ended,  // the kernel ended the session: unmounted, or aborted
		failed, // told on standard error, as from path
	};
	// Takes one request into buf, if there is one, and answers it,
	// without waiting: one whose caller was killed meanwhile is
	// withdrawn.  Any session's buffer does, once allocated by one.
	taken take(const std::string &path, fuse_buf &buf);

private:
	explicit session(fuse_session *se) : se(se) {}

	fuse_session *se;
};
