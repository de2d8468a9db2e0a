// The owner's side of leases: silent holders expire, a pause of our own forgives them.
#include "netobj/LeaseExpiry.h"

#include <algorithm>

namespace NetObj {

ExportTable::Dropped LeaseExpiry::Tick(ExportTable& table, Clock::time_point now,
                                       std::vector<uint64_t>* connections) {
  const Clock::duration pause = std::max<Clock::duration>(period_ / 2, std::chrono::seconds(2));
  const bool paused = now - last_tick_ > pause;
  last_tick_ = now;
  ExportTable::Dropped dropped =
      table.Expire(now, paused ? Clock::duration::max() : Clock::duration(period_), connections);
  if (paused) table.HeardFromAll(now);
  return dropped;
}

}  // namespace NetObj
