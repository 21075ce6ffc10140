/*
 * Turns a progress fraction into an eased one; the Bezier holds its ends at 0 and 1 outside that
 * range, while the other curves do not clamp.
 */
#include "ui/kit/easing.h"

#include <algorithm>
#include <cmath>

namespace corvel::ui::kit {

double CubicBezier::operator()(double x) const {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  auto bez = [](double p1, double p2, double t) {
    double u = 1 - t;
    return 3 * p1 * u * u * t + 3 * p2 * u * t * t + t * t * t;
  };
  // Newton's method looks for the t whose x matches; a nearly flat slope ends it early, since
  // dividing by it would throw t far off.
  double t = x;
  for (int i = 0; i < 8; ++i) {
    double u = 1 - t;
    double slope = 3 * x1_ * u * u + 6 * (x2_ - x1_) * u * t + 3 * (1 - x2_) * t * t;
    if (std::abs(slope) < 0.000001) break;
    t = std::clamp(t - (bez(x1_, x2_, t) - x) / slope, 0.0, 1.0);
  }
  return bez(y1_, y2_, t);
}

float easeOutQuint(float t) {
  float u = 1 - t;
  return 1 - u * u * u * u * u;
}

double curveLinear(double t) { return t; }
double curveEaseIn(double t) { return t * t; }
double curveEaseOut(double t) { return t * (2 - t); }
double curveEaseInOut(double t) { return t <= 0.5 ? 2 * t * t : t * (4 - 2 * t) - 1; }

}  // namespace corvel::ui::kit
