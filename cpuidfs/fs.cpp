#include "fs.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "source.h"

// Inodes: 1 is the root; processor i of the list (not CPU number i) has its
// directory at 2 + 2i and its cpuid file at 3 + 2i.
static fuse_ino_t dir_ino(std::size_t i)
{
	return 2 + 2 * i;
}
static fuse_ino_t file_ino(std::size_t i)
{
	return 3 + 2 * i;
}

// The names never change while mounted, so the kernel may keep them.  A
// live processor's directory goes while the processor is offline: cpuidfs
// then tells the kernel to forget what it kept of that name.
static constexpr double entry_timeout = 3600;

static constexpr std::size_t record_size = 16;
static_assert(sizeof(replay::regs) == record_size);
// The device delivers the registers as little-endian words.
static_assert(std::endian::native == std::endian::little);

struct node {
	enum { root, dir, file } kind;
	std::size_t index; // in the source's list, for dir and file
};

// Live, the policy of the calling thread, which takes a real-time one for
// the CPUID instructions of reads.
static thread_local live::read_priority priority;

static served_fs &fs_of(fuse_req_t req)
{
	return *static_cast<served_fs *>(fuse_req_userdata(req));
}

// The file system of any request but a read: a real-time policy that reads
// left is given up before it is answered.
static served_fs &fs_for(fuse_req_t req)
{
	priority.for_other();
	return fs_of(req);
}

// A processor's own mount has its file for a root, under the inode number it
// has in the tree.
static fuse_ino_t ino_of(const served_fs &fs, fuse_ino_t ino)
{
	if (fs.processor)
		return ino == FUSE_ROOT_ID ? file_ino(*fs.processor) : 0;
	return ino;
}

static std::optional<node> node_of(const served_fs &fs, fuse_ino_t ino)
{
	ino = ino_of(fs, ino);
	if (ino == FUSE_ROOT_ID)
		return node{node::root, 0};
	if (ino < 2 || (ino - 2) / 2 >= fs.src.cpus.size())
		return std::nullopt;
	return node{(ino - 2) % 2 ? node::file : node::dir, (ino - 2) / 2};
}

// The list index of a directory name: a CPU number as the kernel writes
// it, without sign or leading zeros.
static std::optional<std::size_t> index_of(
    const source &s, std::string_view name)
{
	unsigned cpu;

	if (name.empty() || (name.size() > 1 && name[0] == '0'))
		return std::nullopt;
	auto [end, ec] =
	    std::from_chars(name.data(), name.data() + name.size(), cpu);
	if (ec != std::errc() || end != name.data() + name.size())
		return std::nullopt;
	auto it = std::lower_bound(s.cpus.begin(), s.cpus.end(), cpu);
	if (it == s.cpus.end() || *it != cpu)
		return std::nullopt;
	return it - s.cpus.begin();
}

static struct stat attributes(const source &s, fuse_ino_t ino, node n)
{
	// Every node looks as old as the mount.
	static const std::time_t mounted = std::time(nullptr);
	struct stat st = {};

	st.st_ino = ino;
	st.st_uid = 0;
	st.st_gid = 0;
	st.st_atime = st.st_mtime = st.st_ctime = mounted;
	switch (n.kind) {
	case node::root:
		st.st_mode = S_IFDIR | 0555;
		st.st_nlink = 2 + s.cpus.size();
		break;
	case node::dir:
		st.st_mode = S_IFDIR | 0555;
		st.st_nlink = 2;
		break;
	case node::file:
		// As the driver's: opens for writing succeed, writes fail.
		st.st_mode = S_IFREG | 0600;
		st.st_nlink = 1;
		break;
	}
	return st;
}

static void reply_entry(
    const served_fs &fs, fuse_req_t req, fuse_ino_t ino, node n, double timeout)
{
	fuse_entry_param e = {};

	e.ino = ino;
	e.attr = attributes(fs.src, ino, n);
	e.attr_timeout = entry_timeout;
	e.entry_timeout = timeout;
	fuse_reply_entry(req, &e);
}

// The name's absence, which the kernel keeps for as long as the timeout,
// rather than ask again at every look.
static void reply_absent(fuse_req_t req, double timeout)
{
	fuse_entry_param e = {};

	e.entry_timeout = timeout;
	fuse_reply_entry(req, &e);
}

static void fs_init(void *, fuse_conn_info *conn)
{
	conn->max_read = max_read;
	// Asynchronous direct I/O would send the pieces of a large read all
	// at once, each at a byte offset that means another position here.
	conn->want &= ~FUSE_CAP_ASYNC_DIO;
	// O_TRUNC reaches open as a flag, to be ignored, rather than as a
	// truncation first.
	if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC)
		conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
}

// A processor's directory, there or not.
static void lookup_processor(served_fs &fs, fuse_req_t req, std::size_t i)
{
	bool found = listing(fs.src).has(fs.src.cpus[i]);

	fs.lookups.push_back({i, found});
	if (!found)
		return reply_absent(req, entry_timeout);
	reply_entry(fs, req, dir_ino(i), {node::dir, i}, entry_timeout);
}

static void fs_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
	served_fs &fs = fs_for(req);
	std::optional<node> p = node_of(fs, parent);
	if (!p)
		return (void)fuse_reply_err(req, ENOENT);
	switch (p->kind) {
	case node::root:
		if (std::optional<std::size_t> i = index_of(fs.src, name))
			return lookup_processor(fs, req, *i);
		// Never a processor's name.
		return reply_absent(req, entry_timeout);
	case node::dir:
		if (std::strcmp(name, "cpuid") == 0)
			return reply_entry(fs, req, file_ino(p->index),
			    {node::file, p->index}, entry_timeout);
		return reply_absent(req, entry_timeout);
	case node::file:
		return (void)fuse_reply_err(req, ENOTDIR);
	}
}

static void fs_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
	served_fs &fs = fs_for(req);
	std::optional<node> n = node_of(fs, ino);

	if (!n)
		return (void)fuse_reply_err(req, ENOENT);
	struct stat st = attributes(fs.src, ino_of(fs, ino), *n);
	fuse_reply_attr(req, &st, entry_timeout);
}

struct dir_entry {
	std::string name;
	fuse_ino_t ino;
	mode_t mode;
	bool hidden = false; // an offline processor's, left out
};

// Entry k of a directory's listing: ".", "..", then its names.
static std::optional<dir_entry> entry_of(
    const source &s, const listing &now, fuse_ino_t ino, node n, std::size_t k)
{
	if (k < 2)
		return dir_entry{
		    k == 0 ? "." : "..", k == 0 ? ino : FUSE_ROOT_ID, S_IFDIR};
	k -= 2;
	if (n.kind == node::root) {
		if (k >= s.cpus.size())
			return std::nullopt;
		return dir_entry{std::to_string(s.cpus[k]), dir_ino(k), S_IFDIR,
		    !now.has(s.cpus[k])};
	}
	if (k > 0)
		return std::nullopt;
	return dir_entry{"cpuid", file_ino(n.index), S_IFREG};
}

static void fs_readdir(fuse_req_t req, fuse_ino_t ino, std::size_t size,
    off_t off, fuse_file_info *)
{
	served_fs &fs = fs_for(req);
	std::optional<node> n = node_of(fs, ino);

	if (!n)
		return (void)fuse_reply_err(req, ENOENT);
	if (n->kind == node::file)
		return (void)fuse_reply_err(req, ENOTDIR);

	listing now(fs.src);
	auto buf = std::make_unique<char[]>(size);
	std::size_t used = 0;
	for (auto k = static_cast<std::size_t>(off);; k++) {
		std::optional<dir_entry> e = entry_of(fs.src, now, ino, *n, k);
		if (!e)
			break;
		if (e->hidden)
			continue;
		struct stat st = {};
		st.st_ino = e->ino;
		st.st_mode = e->mode;
		// Each entry carries the offset of the one after it.
		std::size_t len =
		    fuse_add_direntry(req, buf.get() + used, size - used,
		        e->name.c_str(), &st, static_cast<off_t>(k + 1));
		if (len > size - used)
			break;
		used += len;
	}
	fuse_reply_buf(req, buf.get(), used);
}

static void open_file(
    served_fs &fs, fuse_req_t req, std::size_t index, fuse_file_info *fi)
{
	unsigned cpu = fs.src.cpus[index];
	if (int err = open_error(fs.src, cpu))
		return (void)fuse_reply_err(req, err);

	auto file = std::make_unique<opened_file>();
	file->cpu = cpu;
	// Every read must reach the source at its own position: no page
	// cache, no read-ahead.
	fi->direct_io = 1;
	fi->keep_cache = 0;
	fi->noflush = 1;
	fi->fh = reinterpret_cast<std::uint64_t>(file.get());

	const opened_file *key = file.get();
	fs.opened.emplace(key, std::move(file));
	// Interrupted, the open is no open: no release will come.
	if (fuse_reply_open(req, fi) != 0)
		fs.opened.erase(key);
}

// The tree answers nothing of a processor's file but its lookup and its
// attributes: whatever else it gets is queued for that processor's thread,
// so that the tree neither runs CPUID nor binds itself anywhere.
static bool hand_over(served_fs &fs, handed_request r)
{
	if (fs.processor)
		return false;
	fs.handed.push_back(r);
	return true;
}

static void fs_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
	served_fs &fs = fs_for(req);
	std::optional<node> n = node_of(fs, ino);

	if (!n || n->kind != node::file)
		return (void)fuse_reply_err(req, n ? EISDIR : ENOENT);
	if (!hand_over(fs, {handed_request::open, n->index, req, *fi}))
		open_file(fs, req, n->index, fi);
}

static void read_file(served_fs &fs, fuse_req_t req, std::size_t size,
    off_t off, fuse_file_info *fi)
{
	// NOLINTNEXTLINE(performance-no-int-to-ptr): what open_file stored
	auto &file = *reinterpret_cast<opened_file *>(fi->fh);
	const source &s = fs.src;
	constexpr std::size_t most = max_read / record_size - 1;
	// The answer to one read, of any file this thread serves; not
	// cleared, as only what is answered is sent.
	static thread_local replay::regs replies[most];
	std::size_t count;

	// The kernel cuts a read larger than max_read into max_read-sized
	// requests at byte offsets, which as positions would ask for other
	// leaves.  Answering a full-sized request short makes the kernel stop
	// there and return what was answered.
	if (size >= max_read)
		count = most;
	else if (size % record_size != 0)
		return (void)fuse_reply_err(req, EINVAL);
	else
		count = size / record_size;

	fs.reads++;
	fs.reader = fuse_req_ctx(req)->pid;
	// Only processors' threads read: the tree's never runs at a
	// real-time priority, as any user's lookups come to it.
	if (!s.recorded)
		priority.for_read();

	// A record's position is the one before it plus one: the sub-leaf
	// takes the carry out of the leaf.
	std::uint64_t pos = static_cast<std::uint64_t>(off);
	std::size_t done = 0;
	for (; done < count; done++, pos++) {
		std::optional<replay::regs> r =
		    reply_for(s, file.cpu, static_cast<std::uint32_t>(pos),
		        static_cast<std::uint32_t>(pos >> 32), file.reads++);
		if (!r)
			break;
		replies[done] = *r;
	}
	if (done == 0 && count > 0)
		return (void)fuse_reply_err(req, EIO);
	fuse_reply_buf(
	    req, reinterpret_cast<const char *>(replies), done * record_size);
}

static void fs_read(fuse_req_t req, fuse_ino_t ino, std::size_t size, off_t off,
    fuse_file_info *fi)
{
	served_fs &fs = fs_of(req);
	std::optional<node> n = node_of(fs, ino);

	if (!n || !hand_over(fs,
	              {handed_request::read, n->index, req, *fi, size, off}))
		read_file(fs, req, size, off, fi);
}

// A write, to a file opened for writing, fails as it does on the driver.
static void fs_write(fuse_req_t req, fuse_ino_t, const char *, std::size_t,
    off_t, fuse_file_info *)
{
	fs_for(req);
	fuse_reply_err(req, EINVAL);
}

// The kernel asks only for SEEK_DATA and SEEK_HOLE, which the driver refuses
// as it refuses SEEK_END.
static void fs_lseek(fuse_req_t req, fuse_ino_t, off_t, int, fuse_file_info *)
{
	fs_for(req);
	fuse_reply_err(req, EINVAL);
}

static void release_file(served_fs &fs, fuse_req_t req, fuse_file_info *fi)
{
	// NOLINTNEXTLINE(performance-no-int-to-ptr): as in read_file
	auto *file = reinterpret_cast<const opened_file *>(fi->fh);
	fs.opened.erase(file);
	fuse_reply_err(req, 0);
}

static void fs_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
	served_fs &fs = fs_for(req);
	std::optional<node> n = node_of(fs, ino);

	if (!n || !hand_over(fs, {handed_request::release, n->index, req, *fi}))
		release_file(fs, req, fi);
}

// What libfuse answers without a handler, but any user may ask it: the
// policy of reads is given up first.
static void fs_statfs(fuse_req_t req, fuse_ino_t)
{
	struct statvfs st = {};

	fs_for(req);
	st.f_bsize = 512;
	st.f_namemax = 255;
	fuse_reply_statfs(req, &st);
}

const fuse_lowlevel_ops fs_ops = [] {
	fuse_lowlevel_ops ops = {};
	ops.init = fs_init;
	ops.lookup = fs_lookup;
	ops.getattr = fs_getattr;
	ops.readdir = fs_readdir;
	ops.open = fs_open;
	ops.read = fs_read;
	ops.write = fs_write;
	ops.lseek = fs_lseek;
	ops.release = fs_release;
	ops.statfs = fs_statfs;
	return ops;
}();

void answer_handed(served_fs &fs, handed_request &r)
{
	switch (r.kind) {
	case handed_request::open:
		priority.for_other();
		return open_file(fs, r.req, r.index, &r.fi);
	case handed_request::read:
		return read_file(fs, r.req, r.size, r.off, &r.fi);
	case handed_request::release:
		priority.for_other();
		return release_file(fs, r.req, &r.fi);
	}
}
