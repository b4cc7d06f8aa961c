// The arithmetic behind the position display and seeking, kept apart so it can be checked directly.
#pragma once

namespace tarnwick {

// Percentage 0..100 of an order list of orderCount entries played at (order, row) of a pattern with `rows`
// rows. 0 for an order outside the list; a pattern without rows counts as its first row.
[[nodiscard]] float positionPercent(int order, int row, int rows, int orderCount);

// The order a seek to `percent` (0..100) of an orderCount-entry list lands on, always inside the list.
[[nodiscard]] int seekTargetOrder(float percent, int orderCount);

} // namespace tarnwick
