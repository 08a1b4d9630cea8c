// Single-precision geometry of the progress bar; see progress_geometry.h.
#include "progress/progress_geometry.h"

#include <cmath>
#include <stdexcept>

namespace mabrel {

ProgressGeometry progressGeometry(int inner_width, int inner_height) {
  if (inner_width < 0 || inner_height < 0) {
    throw std::invalid_argument("progress bar: negative inner size");
  }
  // Every intermediate is stored in a float so that no step is carried out in
  // a wider type; the block width is the one place where ÷ rounds.
  ProgressGeometry g;
  g.PH = static_cast<float>(inner_height) - 1.0f;
  g.PW = static_cast<float>(inner_width);
  const float rows = (g.PH - 4.0f) / 8.0f;
  const float sum = 20.0f + rows * 53.0f + 5.0f;
  const float width = sum / 10.0f;
  g.XW = std::floor(width);
  g.XP = g.XW + 3.0f;
  return g;
}

float blocksAcross(const ProgressGeometry& geometry) {
  const float q = geometry.PW / geometry.XP;
  return q;
}

BarRect clearRect(const ProgressGeometry& geometry) {
  return {1, 1, static_cast<int>(geometry.PW), static_cast<int>(geometry.PH)};
}

BarRect blockRect(const ProgressGeometry& geometry, int i) {
  const float left = 1.0f + static_cast<float>(i) * geometry.XP;
  return {static_cast<int>(left), 1, static_cast<int>(left + geometry.XW),
          static_cast<int>(geometry.PH)};
}

}  // namespace mabrel
