// The loop every dump format shares: a dump is sections, each a processor's
// (or, in a full report, something else's), whose lines the format's
// grammar reads.  Blank lines are skipped anywhere; FAULT directives belong
// to the processor whose section holds them.  A file of one processor's
// lines alone, named after it, is that processor's section from its first
// line.
#include "dump.h"

namespace replay::detail
{

// The sections of text.  headed: the grammar of the headers that start
// them; without one, sec is open from the start and the only one.
static std::variant<machine, error> read_all(std::string_view text,
    std::string_view name, section_grammar &g, grammar *headed,
    std::optional<section> sec)
{
	line_reader lines(text);
	machine m;

	auto refuse = [&](std::string reason) {
		return error{
		    std::string(name), lines.number(), std::move(reason)};
	};
	auto close = [&]() -> std::optional<error> {
		if (!sec)
			return std::nullopt;
		std::variant<processor, error> p = g.finish(*sec, name);
		sec.reset();
		if (auto *e = std::get_if<error>(&p))
			return *e;
		m.cpus.push_back(std::move(std::get<processor>(p)));
		return std::nullopt;
	};

	while (lines.next()) {
		std::string_view line = lines.text();
		if (is_blank_line(line))
			continue;
		std::optional<header> h =
		    headed ? headed->read_header(line) : std::nullopt;
		if (h) {
			if (h->kind == header::bad)
				return refuse(std::move(h->reason));
			if (auto e = close())
				return *e;
			if (h->kind == header::other)
				continue;
			if (auto why = headed->admit(m, *h))
				return refuse(*why);
			auto n = static_cast<unsigned>(
			    h->names ? *h->number : m.cpus.size());
			sec = section{n, lines.number(), false, {}};
			continue;
		}
		// Only a headed dump closes its sections before its end.
		if (!sec) {
			if (auto why = headed->outside(line))
				return refuse(*why);
			continue;
		}
		if (is_fault_line(line)) {
			if (auto why = add_fault(sec->fault, line))
				return refuse(*why);
		} else if (auto why = g.read_line(line, lines.number())) {
			return refuse(*why);
		}
		sec->filled = true;
	}
	if (!lines.reason().empty())
		return refuse(lines.reason());
	if (auto e = close())
		return *e;
	if (m.cpus.empty())
		return error{std::string(name), 0, "empty dump: no processors"};
	return m;
}

std::variant<machine, error> read_sections(
    std::string_view text, std::string_view name, grammar &&g)
{
	return read_all(text, name, g, &g, std::nullopt);
}

std::variant<processor, error> read_sections(std::string_view text,
    std::string_view name, unsigned number, section_grammar &&g)
{
	std::variant<machine, error> m =
	    read_all(text, name, g, nullptr, section{number, 0, false, {}});
	if (auto *e = std::get_if<error>(&m))
		return *e;
	machine &one = std::get<machine>(m);
	return std::move(one.cpus.front());
}

} // namespace replay::detail
