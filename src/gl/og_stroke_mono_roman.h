// The built-in monospaced stroke font: glyphs as line strips in font units
// (baseline at y = 0), one GL_LINE_STRIP per strip.
#pragma once

namespace oc {

struct StrokePoint {
  float x, y;
};

struct StrokeLineStrip {
  int npoints;
  const StrokePoint* points;
};

struct StrokeCharacter {
  float advance;  // pen move after the glyph
  int nstrips;
  const StrokeLineStrip* strips;
};

struct StrokeFont {
  const char* name;
  int count;     // glyph slots
  float height;  // line height
  const StrokeCharacter* const* chars;  // `count` slots, null where no glyph
};

// "MonoRoman": 128 slots (codes 0 to 31 empty), height 152.381, every glyph
// 104.762 wide.
extern const StrokeFont ogStrokeMonoRoman;

}  // namespace oc
