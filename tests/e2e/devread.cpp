// Reads a CPUID device file the way a test needs to see it.
//
//	devread FILE [POS:SIZE]...
//		opens FILE once and makes each read of SIZE bytes at position
//		POS (hex) with pread, printing for each "POS SIZE: N bytes" and
//		the records read, or "POS SIZE: ERRNO-NAME".
//	devread --parallel COUNT POS FILE...
//		reads 16 bytes at POS from each FILE COUNT times, one thread per
//		FILE, all at once; prints for each file how many replies
//		differed from its first, and that first reply.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

struct record {
	std::uint32_t eax, ebx, ecx, edx;
	bool operator==(const record &) const = default;
};

static const char *error_name(int err)
{
	const char *name = strerrorname_np(err);
	return name ? name : "unknown error";
}

static int open_device(const char *path)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0) {
		std::printf("open: %s\n", error_name(errno));
		std::exit(1);
	}
	return fd;
}

static void print_record(const record &r)
{
	std::printf("  %08x %08x %08x %08x\n", r.eax, r.ebx, r.ecx, r.edx);
}

static bool parse_read(const char *arg, std::uint64_t &pos, std::size_t &size)
{
	char *end;
	pos = std::strtoull(arg, &end, 16);
	if (*end != ':')
		return false;
	size = std::strtoull(end + 1, &end, 0);
	return *end == '\0';
}

static int reads(int argc, char **argv)
{
	int fd = open_device(argv[1]);

	for (int i = 2; i < argc; i++) {
		std::uint64_t pos;
		std::size_t size;
		if (!parse_read(argv[i], pos, size)) {
			std::fprintf(stderr, "devread: bad read %s\n", argv[i]);
			return 2;
		}
		std::vector<record> buf(size / sizeof(record) + 1);
		ssize_t n =
		    pread(fd, buf.data(), size, static_cast<off_t>(pos));
		if (n < 0) {
			std::printf("%" PRIx64 " %zu: %s\n", pos, size,
			    error_name(errno));
			continue;
		}
		std::printf("%" PRIx64 " %zu: %zd bytes\n", pos, size, n);
		for (ssize_t k = 0; k < n / 16; k++)
			print_record(buf[k]);
	}
	return 0;
}

struct reader {
	int fd;
	record first{};
	long differed = 0;
	int error = 0;
};

static void read_repeatedly(reader &r, std::uint64_t pos, long count)
{
	for (long i = 0; i < count; i++) {
		record got;
		if (pread(r.fd, &got, sizeof(got), static_cast<off_t>(pos)) !=
		    sizeof(got)) {
			r.error = errno;
			return;
		}
		if (i == 0)
			r.first = got;
		else if (!(got == r.first))
			r.differed++;
	}
}

static int parallel(int argc, char **argv)
{
	long count = std::strtol(argv[2], nullptr, 0);
	std::uint64_t pos = std::strtoull(argv[3], nullptr, 16);
	std::vector<reader> readers;
	std::vector<std::thread> threads;

	for (int i = 4; i < argc; i++)
		readers.push_back({open_device(argv[i])});
	threads.reserve(readers.size());
	for (reader &r : readers)
		threads.emplace_back(read_repeatedly, std::ref(r), pos, count);
	for (std::thread &t : threads)
		t.join();

	int status = 0;
	for (std::size_t i = 0; i < readers.size(); i++) {
		const reader &r = readers[i];
		if (r.error) {
			std::printf(
			    "%s: %s\n", argv[4 + i], error_name(r.error));
			status = 1;
			continue;
		}
		std::printf("%s: %ld differed from %08x %08x %08x %08x\n",
		    argv[4 + i], r.differed, r.first.eax, r.first.ebx,
		    r.first.ecx, r.first.edx);
		if (r.differed)
			status = 1;
	}
	return status;
}

int main(int argc, char **argv)
{
	if (argc >= 5 && std::strcmp(argv[1], "--parallel") == 0)
		return parallel(argc, argv);
	if (argc >= 2 && argv[1][0] != '-')
		return reads(argc, argv);
	std::fputs("usage: devread FILE [POS:SIZE]...\n"
	           "       devread --parallel COUNT POS FILE...\n",
	    stderr);
	return 2;
}
