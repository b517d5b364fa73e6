// The bare FUSE round trip that cpuidfs's latency is measured against: a file
// system serving N/cpuid for any N, whose every read is answered with up to
// 16 zero bytes and no other work.  It mounts with cpuidfs's options and
// opens its file as cpuidfs does (direct I/O, no page cache, synchronous
// reads), but serves on one thread with libfuse's own loop, until it is
// unmounted.
//
//	tolvi-bench-zerofs DIR
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

static constexpr fuse_ino_t cpu_dir = 2, cpuid_file = 3;

static struct stat attr_of(fuse_ino_t ino)
{
	struct stat st = {};

	st.st_ino = ino;
	st.st_mode = ino == cpuid_file ? S_IFREG | 0400 : S_IFDIR | 0555;
	st.st_nlink = ino == cpuid_file ? 1 : 2;
	return st;
}

static void zero_init(void *, fuse_conn_info *conn)
{
	conn->max_read = 64 * 1024;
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

int main(int argc, char **argv)
{
	struct fuse_lowlevel_ops ops = {};
	char dash_o[] = "-o";
	char options[] = "ro,allow_other,default_permissions,fsname=zerofs,"
	                 "subtype=zerofs,max_read=65536";
	char *args_v[] = {argv[0], dash_o, options, nullptr};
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
	if (fuse_set_signal_handlers(se) == 0) {
		if (fuse_session_mount(se, argv[1]) == 0) {
			err = fuse_session_loop(se);
			fuse_session_unmount(se);
		}
		fuse_remove_signal_handlers(se);
	}
	fuse_session_destroy(se);
	return err ? 1 : 0;
}
