// When an owner gives up on a silent holder: a holder not heard from (renewal, registration,
// first send) for longer than the lease period loses its lease at the next tick. A tick that comes
// late by more than a pause (half the period, at least two seconds) means this process itself was
// stopped or starved: then nobody's silence is their own fault, no lease ends, and every holder
// counts as heard from at that tick.
//
// The serving side ticks it from the server's thread with the real clock; tests tick it with a
// clock of their own. Ownership: refers to nothing; the table is passed to each tick. Not
// thread-safe: one thread ticks it.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "netobj/ExportTable.h"

namespace NetObj {

class LeaseExpiry {
 public:
  using Clock = std::chrono::steady_clock;

  LeaseExpiry(std::chrono::milliseconds period, Clock::time_point start)
      : period_(period), last_tick_(start) {}

  // One tick at `now`: ends in `table` the leases that ran out; their lease connections go into
  // *connections, the objects nobody holds any more are returned.
  ExportTable::Dropped Tick(ExportTable& table, Clock::time_point now,
                            std::vector<uint64_t>* connections);

 private:
  std::chrono::milliseconds period_;
  Clock::time_point last_tick_;
};

}  // namespace NetObj
