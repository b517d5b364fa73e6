// Splitting a dump into lines and words, and reading its numbers.
#include <algorithm>
#include <cstdio>

#include "dump.h"

namespace replay::detail
{

// Cuts a text into lines under size caps, and supplies the small parsers that the format readers
// build on: trimming, word splitting, bounded decimal and hexadecimal numbers. The lines and words
// handed out are views into the caller's text, which must outlive them. Once next() stores a
// reason it keeps returning false, so a caller tells a refusal from the end of the text by whether
// the reason is empty.
static std::string byte_reason(unsigned char c)
{
	char buf[48];

	if (c == 0)
		return "NUL byte";
	std::snprintf(buf, sizeof(buf), "unexpected byte 0x%02x", c);
	return buf;
}

bool line_reader::next()
{
	if (rest_.empty() || !reason_.empty())
		return false;
	// Counted before the checks, so that a refusal carries the number of the line at fault.
	number_++;

	// Look no further than the longest line with its "\r\n", so that one
	// huge line costs no more than a short one.
	std::size_t window = std::min(rest_.size(), max_line_bytes + 2);
	std::size_t nl = rest_.substr(0, window).find('\n');
	// With no newline in 1026 bytes, the line exceeds 1024 even if a "\r" ends it.
	if (nl == std::string_view::npos && window < rest_.size()) {
		reason_ = "line longer than " + std::to_string(max_line_bytes) +
		          " bytes";
		return false;
	}
	std::size_t len = nl == std::string_view::npos ? rest_.size() : nl;
	std::size_t advance = nl == std::string_view::npos ? len : len + 1;
	if (offset_ + advance > max_dump_bytes) {
		reason_ = "dump larger than " +
		          std::to_string(max_dump_bytes >> 20) + " MiB";
		return false;
	}

	line_ = rest_.substr(0, len);
	// Only one "\r" is dropped; a second fails below as byte 0x0d.
	if (!line_.empty() && line_.back() == '\r')
		line_.remove_suffix(1);
	// A line of 1025 bytes without "\r" fits the window and is caught here.
	if (line_.size() > max_line_bytes) {
		reason_ = "line longer than " + std::to_string(max_line_bytes) +
		          " bytes";
		return false;
	}
	for (unsigned char c : line_) {
		if (c != '\t' && (c < 0x20 || c > 0x7e)) {
			reason_ = byte_reason(c);
			return false;
		}
	}
	offset_ += advance;
	rest_.remove_prefix(advance);
	return true;
}

static bool is_blank(char c)
{
	return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view s)
{
	while (!s.empty() && is_blank(s.front()))
		s.remove_prefix(1);
	while (!s.empty() && is_blank(s.back()))
		s.remove_suffix(1);
	return s;
}

bool is_blank_line(std::string_view line)
{
	return trim_blanks(line).empty();
}

std::vector<std::string_view> words(std::string_view s)
{
	std::vector<std::string_view> out;

	for (;;) {
		s = trim_blanks(s);
		if (s.empty())
			return out;
		std::size_t end = s.find_first_of(" \t");
		out.push_back(s.substr(0, end));
		if (end == std::string_view::npos)
			return out;
		s.remove_prefix(end);
	}
}

std::optional<unsigned> parse_decimal(std::string_view s, unsigned max)
{
	unsigned n = 0;

	if (s.empty() || (s[0] == '0' && s.size() > 1))
		return std::nullopt;
	for (char c : s) {
		if (c < '0' || c > '9')
			return std::nullopt;
		auto d = static_cast<unsigned>(c - '0');
		// Checks n * 10 + d <= max without overflowing: for max 255 and n 25, digit 5 gives (255 -
		// 5) / 10 = 25 and passes, digit 6 gives 24 and fails.
		if (d > max || n > (max - d) / 10)
			return std::nullopt;
		n = n * 10 + d;
	}
	return n;
}

static int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

std::optional<std::uint32_t> parse_hex(
    std::string_view s, std::size_t min, std::size_t max)
{
	std::uint32_t value = 0;

	// More than eight digits would overflow 32 bits, so a larger max refuses everything.
	if (s.size() < min || s.size() > max || max > 8)
		return std::nullopt;
	for (char c : s) {
		int d = hex_digit(c);
		if (d < 0)
			return std::nullopt;
		value = value << 4 | static_cast<std::uint32_t>(d);
	}
	return value;
}

std::string hex8(std::uint32_t v)
{
	char buf[9];
	std::snprintf(buf, sizeof(buf), "%08x", v);
	return buf;
}

} // namespace replay::detail
