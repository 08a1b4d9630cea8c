// Window geometry in twips, the unit the windows' layouts are given in.
//
// Both windows place their controls through these helpers, so a control's
// pixels follow from its twips in one way only: 15 twips to the pixel, rounded
// to the nearest pixel (half a pixel up).
#pragma once

#include <QRect>
#include <QSize>

namespace mabrel {

inline constexpr int kTwipsPerPixel = 15;

// twips (zero or more) in whole pixels, rounded to the nearest.
constexpr int pixels(int twips) { return (twips * 2 + kTwipsPerPixel) / (2 * kTwipsPerPixel); }

inline QRect twipsRect(int left, int top, int width, int height) {
  return QRect(pixels(left), pixels(top), pixels(width), pixels(height));
}

inline QSize twipsSize(int width, int height) { return QSize(pixels(width), pixels(height)); }

}  // namespace mabrel
