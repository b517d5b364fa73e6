// The fixture of the tests that mount a FUSE file system: each skips,
// saying why, where this process can't mount.  A fixture with more to set
// up calls MountTest::SetUp() first and returns if IsSkipped().
#pragma once

#include <gtest/gtest.h>

#include "process.h"

namespace support
{

class MountTest : public testing::Test
{
protected:
	void SetUp() override
	{
		if (auto why = cannot_mount())
			GTEST_SKIP() << *why;
	}
};

} // namespace support
