/*
 * Runs tolvi_main in a forked child with the device double installed, then collects what it
 * printed, how it ended and what it asked. The output descriptors and a shared mapping for the
 * query log are set up before the fork, so both processes hold them. The parent reads them only
 * after waitpid, so no locking is needed.
 */
#include "run.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <variant>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "process.h"
#include "tolvi_main.h"

namespace device_double
{

namespace
{

constexpr std::uint64_t log_capacity = 1 << 20;

// Takes the reason from errno, so call it straight after the failing call.
[[noreturn]] void fail(const char *what)
{
	throw std::runtime_error(std::string(what) + ": " + strerror(errno));
}

// The query log, mapped shared so the parent sees what the child asked.
struct shared_log {
	// The entries trail the header in one block; at 12 bytes a query they take 12 MiB.
	std::size_t size = sizeof(query_log) + log_capacity * sizeof(query);
	query_log *log;
	shared_log()
	{
		void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE,
		    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			fail("mmap");
		log = static_cast<query_log *>(p);
		log->count = 0;
		log->capacity = log_capacity;
	}
	// A copy would unmap the same block a second time.
	shared_log(const shared_log &) = delete;
	shared_log &operator=(const shared_log &) = delete;
	~shared_log() { munmap(log, size); }
};

[[noreturn]] void run_child(const answers &replies, query_log *log,
    const std::vector<std::string> &args, output out, int out_fd, int err_fd)
{
	std::vector<char *> argv;
	static char name[] = "tolvi";

	argv.push_back(name);
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);

	switch (out) {
	case output::file:
		dup2(out_fd, STDOUT_FILENO);
		break;
	case output::full:
		dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
		break;
	case output::closed:
		close(STDOUT_FILENO);
		break;
	case output::broken_pipe:
	case output::broken_pipe_ignored: {
		int p[2];
		if (pipe(p) < 0)
			_exit(120);
		// The pipe is made after the fork, so this closes its only read end: a write then raises
		// SIGPIPE or, with that ignored, fails with EPIPE.
		close(p[0]);
		dup2(p[1], STDOUT_FILENO);
		signal(SIGPIPE, out == output::broken_pipe ? SIG_DFL : SIG_IGN);
		break;
	}
	}
	dup2(err_fd, STDERR_FILENO);
	install(replies, log);
	// argc leaves out the closing null: one argument makes three entries and an argc of 2. Unlike
	// _exit, exit flushes what stdio still buffers.
	exit(tolvi_main(static_cast<int>(argv.size() - 1), argv.data()));
}

} // namespace

run_result run_tolvi(
    const answers &replies, const std::vector<std::string> &args, output out)
{
	support::fd out_fd = support::output_file();
	support::fd err_fd = support::output_file();
	shared_log shared;
	int status;

	// Text still buffered here would be copied into the child and written again by its exit.
	fflush(nullptr);
	pid_t pid = fork();
	if (pid < 0)
		fail("fork");
	if (pid == 0)
		run_child(
		    replies, shared.log, args, out, out_fd.get(), err_fd.get());
	if (waitpid(pid, &status, 0) < 0)
		fail("waitpid");

	run_result r;
	r.out = support::contents(out_fd.get());
	r.err = support::contents(err_fd.get());
	if (WIFEXITED(status))
		r.status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		r.signal = WTERMSIG(status);
	r.reads = shared.log->count;
	// The count runs on past the capacity, the entries don't: 1048577 reads leave 1048576 queries
	// to copy.
	std::uint64_t kept = std::min(r.reads, log_capacity);
	r.queries.assign(shared.log->entries, shared.log->entries + kept);
	return r;
}

replay::machine dump(std::string_view text)
{
	auto parsed = replay::parse(text, "fixture");
	if (auto *e = std::get_if<replay::error>(&parsed))
		throw std::invalid_argument(e->what());
	return std::get<replay::machine>(std::move(parsed));
}

} // namespace device_double
