// A file descriptor closed by its owner's end.
#pragma once

#include <utility>

#include <unistd.h>

class unique_fd
{
public:
	explicit unique_fd(int fd = -1) : fd(fd) {}
	~unique_fd()
	{
		if (fd >= 0)
			close(fd);
	}
	// Leaves -1 in the source, so that only one owner closes the descriptor.
	unique_fd(unique_fd &&other) noexcept : fd(std::exchange(other.fd, -1))
	{
	}
	unique_fd &operator=(unique_fd other) noexcept
	{
		// The old descriptor goes to the by-value parameter, whose destructor closes it.
		std::swap(fd, other.fd);
		return *this;
	}

	int get() const { return fd; }
	int release() { return std::exchange(fd, -1); }
	explicit operator bool() const { return fd >= 0; }

private:
	int fd;
};
