// Easing curves of the kit's animations: a progress fraction in, an eased
// fraction out.
#pragma once

#include <chrono>
#include <functional>

namespace corvel::ui::kit {

// A span of the animation clock in seconds.
inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

using Curve = std::function<double(double)>;

// A CSS-style cubic Bezier from (0, 0) to (1, 1), in double precision.
class CubicBezier {
 public:
  constexpr CubicBezier(double x1, double y1, double x2, double y2) : x1_(x1), y1_(y1), x2_(x2), y2_(y2) {}
  double operator()(double x) const;

 private:
  double x1_, y1_, x2_, y2_;
};

inline constexpr CubicBezier easeStandard{0.25, 0.1, 0.25, 1};
inline constexpr CubicBezier easeInOut{0.42, 0, 0.58, 1};
inline constexpr CubicBezier easeBack{0.34, 1.56, 0.64, 1};

// 1 - (1 - t)^5, in single precision.
float easeOutQuint(float t);

// The toolkit's curves.
double curveLinear(double t);
double curveEaseIn(double t);     // t x t
double curveEaseOut(double t);    // t x (2 - t)
double curveEaseInOut(double t);  // 2t^2 up to 0.5, else t(4 - 2t) - 1

}  // namespace corvel::ui::kit
