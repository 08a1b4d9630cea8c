// Geometry of the segmented progress bar: block size and pitch from the box.
//
// The bar is a row of dark blocks drawn into a picture box. Everything here is
// in pixels of the box's inner area (inside its border, origin at its top-left
// pixel). The values are computed once from that inner size and then used by
// ProgressBar (progress_bar.h) to place the blocks; the widget that shows them
// lives in src/ui and only fills the rectangles it is given.
#pragma once

namespace mabrel {

// The four geometry values. They are whole numbers held as floats, because the
// arithmetic that yields them and the block count derived from them is done in
// single precision on purpose: the block count at a given position depends on
// that rounding.
struct ProgressGeometry {
  float PH = 0;  // inner height minus one: the bottom of every block
  float PW = 0;  // inner width: the right edge of the cleared area
  float XW = 0;  // block width
  float XP = 0;  // block pitch: block width plus a gap of three
};

// Computes the geometry for a box whose inner area is inner_width by
// inner_height pixels. Throws std::invalid_argument for a negative size.
// For 269 x 13 the result is PH 12, PW 269, XW 7, XP 10.
ProgressGeometry progressGeometry(int inner_width, int inner_height);

// How many block pitches fit across, PW / XP rounded to single precision. Not
// a whole number in general (26.9 for the geometry above); the last block a
// full bar shows is its integer part.
float blocksAcross(const ProgressGeometry& geometry);

// A rectangle given by two corners, as the drawing steps name them. The first
// corner is the first pixel covered, the second is the first pixel past it, so
// the rectangle covers x1 <= x < x2 and y1 <= y < y2. With this reading a block
// is exactly XW pixels wide, the gaps are XP - XW, and the 269 x 13 bar keeps a
// one-pixel margin of background on all four sides. A rectangle whose second
// corner does not lie past the first covers nothing.
struct BarRect {
  int x1 = 0;
  int y1 = 0;
  int x2 = 0;
  int y2 = 0;

  int width() const { return x2 - x1; }
  int height() const { return y2 - y1; }
  bool operator==(const BarRect&) const = default;
};

// The area a clear fills with the background: corners (1, 1) and (PW, PH).
BarRect clearRect(const ProgressGeometry& geometry);

// Block i (counting from 0): corners (1 + i*XP, 1) and (1 + i*XP + XW, PH).
BarRect blockRect(const ProgressGeometry& geometry, int i);

}  // namespace mabrel
