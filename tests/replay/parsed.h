// Parsing a dump text that a test expects to be taken, or refused.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "names.h"
#include "replay.h"

inline replay::machine parsed(std::string_view text)
{
	std::variant<replay::machine, replay::error> v =
	    replay::parse(text, "dump.txt");
	if (auto *e = std::get_if<replay::error>(&v)) {
		ADD_FAILURE() << "refused: " << e->what();
		return {};
	}
	return std::get<replay::machine>(std::move(v));
}

inline replay::error refused(std::string_view text)
{
	std::variant<replay::machine, replay::error> v =
	    replay::parse(text, "dump.txt");
	if (auto *e = std::get_if<replay::error>(&v))
		return *e;
	ADD_FAILURE() << "taken: " << text.substr(0, 200);
	return {};
}

// The one processor a dump lists.
inline replay::processor parsed_cpu(std::string_view text)
{
	replay::machine m = parsed(text);
	if (m.cpus.size() != 1) {
		ADD_FAILURE() << m.cpus.size() << " processors";
		return {};
	}
	return m.cpus[0];
}

// A test name from a case's "what", which is unique in its table.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case> &info)
{
	return names::slug(info.param.what);
}
