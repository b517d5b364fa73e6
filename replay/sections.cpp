// The loop every dump format shares: a dump is sections, each a processor's
// (or, in a full report, something else's), whose lines the format's
// grammar reads.  Blank lines are skipped anywhere; FAULT directives belong
// to the processor whose section holds them.
#include "dump.h"

namespace replay::detail
{

std::variant<machine, error> read_sections(
    std::string_view text, std::string_view name, grammar &&g)
{
	line_reader lines(text);
	machine m;
	std::optional<section> sec;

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
		if (std::optional<header> h = g.read_header(line)) {
			if (h->kind == header::bad)
				return refuse(std::move(h->reason));
			if (auto e = close())
				return *e;
			if (h->kind == header::other)
				continue;
			if (auto why = g.admit(m, *h))
				return refuse(*why);
			auto n = static_cast<unsigned>(
			    h->names ? *h->number : m.cpus.size());
			sec = section{n, lines.number(), false, {}};
			continue;
		}
		if (!sec) {
			if (auto why = g.outside(line))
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

} // namespace replay::detail
