// The bare FUSE round trip that cpuidfs's time per read is measured against:
// a file system serving N/cpuid for any N, whose every read is answered with
// up to 16 zero bytes and no other work, until it is unmounted.
//
//	tolvi-bench-zerofs DIR
//
// The rest is cpuidfs's, so that the difference is cpuidfs's own work: its
// largest read (max_read, from cpuidfs/fs.h) at mount and at init, and no
// asynchronous direct I/O; the same mount options, writable; files of mode
// 0600 opened with direct I/O and no page cache; and one thread that takes
// each request when poll says it is there.  What differs, and why it
// doesn't matter here:
//  - libfuse mounts it (fuse_session_mount), where cpuidfs calls mount(2)
//    on the directory it holds; the options come out the same (libfuse
//    sets nosuid and nodev, as cpuidfs does), as bench/fuse shows from the
//    mount table;
//  - no names or attributes are cached, where cpuidfs keeps them for an
//    hour: that costs a lookup at open, and a timed run opens once;
//  - it serves until unmounted, with no signal descriptor beside /dev/fuse
//    in its poll.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/stat.h>

#include "fs.h"

static constexpr fuse_ino_t cpu_dir = 2, cpuid_file = 3;

static struct stat attr_of(fuse_ino_t ino)
{
	struct stat st = {};

	st.st_ino = ino;
	st.st_mode = ino == cpuid_file ? S_IFREG | 0600 : S_IFDIR | 0555;
	st.st_nlink = ino == cpuid_file ? 1 : 2;
	return st;
}

static void zero_init(void *, fuse_conn_info *conn)
{
	conn->max_read = max_read;
	conn->want &= ~FUSE_CAP_ASYNC_DIO;
}

static void zero_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	struct fuse_entry_param e = {};

	if (parent == FUSE_ROOT_ID)
		e.ino = cpu_dir;
	else if (parent == cpu_dir && strcmp(name, "cpuid") == 0)
		e.ino = cpuid_file;
	else {
		fuse_reply_err(req, ENOENT);
		return;
	}
	e.attr = attr_of(e.ino);
	fuse_reply_entry(req, &e);
}

static void zero_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
	struct stat st = attr_of(ino);

	fuse_reply_attr(req, &st, 0);
}

static void zero_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
	if (ino != cpuid_file) {
		fuse_reply_err(req, EISDIR);
		return;
	}
	fi->direct_io = 1;
	fi->keep_cache = 0;
	fi->noflush = 1;
	fuse_reply_open(req, fi);
}

static void zero_read(
    fuse_req_t req, fuse_ino_t, size_t size, off_t, fuse_file_info *)
{
	static const char zeros[16] = {};

	fuse_reply_buf(req, zeros, size < sizeof(zeros) ? size : sizeof(zeros));
}

// cpuidfs's loop, less its signals: the descriptor made non-blocking, and a
// request taken when poll says one is there.
static int serve(fuse_session *se)
{
	int fd = fuse_session_fd(se);
	struct pollfd p = {fd, POLLIN, 0};
	struct fuse_buf buf = {};
	int res;

	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	for (;;) {
		if (poll(&p, 1, -1) < 0) {
			if (errno == EINTR)
				continue;
			res = -errno;
			break;
		}
		res = fuse_session_receive_buf(se, &buf);
		if (res == -EINTR || res == -EAGAIN || res == -ENOENT)
			continue;
		if (res <= 0)
			break;
		fuse_session_process_buf(se, &buf);
		if (fuse_session_exited(se))
			break;
	}
	free(buf.mem);
	return res < 0 ? res : 0;
}

int main(int argc, char **argv)
{
	struct fuse_lowlevel_ops ops = {};
	std::string options = "allow_other,default_permissions,fsname=zerofs,"
	                      "subtype=zerofs,max_read=" +
	                      std::to_string(max_read);
	char dash_o[] = "-o";
	char *args_v[] = {argv[0], dash_o, options.data(), nullptr};
	struct fuse_args args = FUSE_ARGS_INIT(3, args_v);
	int err = 1;

	if (argc != 2) {
		fputs("usage: tolvi-bench-zerofs DIR\n", stderr);
		return 2;
	}
	ops.init = zero_init;
	ops.lookup = zero_lookup;
	ops.getattr = zero_getattr;
	ops.open = zero_open;
	ops.read = zero_read;

	struct fuse_session *se =
	    fuse_session_new(&args, &ops, sizeof(ops), nullptr);
	if (!se)
		return 1;
	if (fuse_session_mount(se, argv[1]) == 0) {
		err = serve(se);
		fuse_session_unmount(se);
	}
	fuse_session_destroy(se);
	return err ? 1 : 0;
}
