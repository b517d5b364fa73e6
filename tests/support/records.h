// A peer's dump replayed, checked against the table of the processor it
// was made on: where the dump's records agree with that table, tolvi's
// replayed table must show each of them, and show them as recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "replay.h"

namespace records
{

// What departs, one line each, for the recorded processor dump, the table
// that tolvi printed of the real processor (real) and the table it printed
// through the replayed dump (replayed), all as the replay library reads
// them.  A record must agree with real's row of the same leaf and
// sub-leaf, where real shows one; every such row must be in replayed; and
// every row of replayed that dump records must be that record.  Leaves in
// skip are left out.
std::vector<std::string> departures(const replay::processor &dump,
    const replay::processor &real, const replay::processor &replayed,
    const std::vector<std::uint32_t> &skip = {});

// departures() of each processor of real (tolvi's tables, by number) in
// turn, each line prefixed "CPU N: ".  The replayed tables are tolvi's
// walk over dump, run here; or, given replayed, its tables of the
// processors it has.
std::vector<std::string> check(const replay::machine &dump,
    const replay::machine &real, const std::vector<std::uint32_t> &skip = {},
    const replay::machine *replayed = nullptr);

} // namespace records
