// Position percentage and seek target arithmetic, in the precisions the display has always used.
#include "app/PositionMath.h"

#include <cmath>

namespace tarnwick {

float positionPercent(int order, int row, int rows, int orderCount) {
    if (orderCount <= 0 || order < 0 || order >= orderCount) return 0.0f;
    const float f1 = static_cast<float>(order) / static_cast<float>(orderCount);
    const float f2 = static_cast<float>(order + 1) / static_cast<float>(orderCount);
    const float x = rows > 0 ? static_cast<float>(row) / static_cast<float>(rows) : 0.0f;
    const float result = ((1.0f - x) * f1 + x * f2) * 100.0f;
    if (!(result > 0.0f)) return 0.0f;
    return result > 100.0f ? 100.0f : result;
}

int seekTargetOrder(float percent, int orderCount) {
    if (orderCount <= 0 || !std::isfinite(percent)) return 0;
    // The scale is the single-precision 0.01, slightly below 0.01, so 100 percent lands one before the last.
    const double scale = static_cast<double>(0.01f);
    const double target =
        std::trunc(static_cast<double>(orderCount - 1) * (static_cast<double>(percent) * scale));
    if (target <= 0.0) return 0;
    if (target >= orderCount - 1) return orderCount - 1;
    return static_cast<int>(target);
}

} // namespace tarnwick
