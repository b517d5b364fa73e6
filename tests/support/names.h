// Names of parameterised test cases: what a case is, in letters, digits and
// single '_', the same from run to run (ctest -R and test histories key on
// them).
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace names
{

// text with each run of other characters as one '_', and none at the ends:
// "AMD A10-5800K APU (x)" is "AMD_A10_5800K_APU_x".
inline std::string slug(std::string_view text)
{
	std::string s;
	bool gap = false;
	for (char c : text) {
		if (!std::isalnum(static_cast<unsigned char>(c))) {
			gap = true;
			continue;
		}
		if (gap && !s.empty())
			s += '_';
		s += c;
		gap = false;
	}
	return s;
}

} // namespace names
