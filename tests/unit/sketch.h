// Processors for the walk tests, sketched as a few replies.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "run.h"

using key = std::pair<std::uint32_t, std::uint32_t>; // leaf, sub-leaf

// Listed replies as given, failing queries fail, anything else answers zeros.
inline device_double::answers sketch(
    std::map<key, cpuid_regs> replies, std::set<key> failing = {})
{
	return [replies = std::move(replies), failing = std::move(failing)](int,
	           std::uint32_t leaf,
	           std::uint32_t sub) -> std::optional<cpuid_regs> {
		if (failing.count({leaf, sub}))
			return std::nullopt;
		auto it = replies.find({leaf, sub});
		return it == replies.end() ? cpuid_regs{} : it->second;
	};
}

// The (leaf, sub-leaf) of every row of a table, header line excluded.
inline std::vector<key> rows(const std::string &table)
{
	std::vector<key> shown;
	std::size_t at = table.find('\n');

	while (at != std::string::npos && at + 1 < table.size()) {
		unsigned leaf, sub;
		if (std::sscanf(
		        table.c_str() + at + 1, "%8x %8x:", &leaf, &sub) == 2)
			shown.emplace_back(leaf, sub);
		at = table.find('\n', at + 1);
	}
	return shown;
}
