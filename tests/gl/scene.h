// A GL call sequence as plain data, so that the same scene can be drawn by
// the software GL and by another implementation of the interface in a
// separate translation unit (both define the GL names).
#pragma once

#include <string>
#include <vector>

namespace oc {

struct SceneVertex {
  double x, y, z;
  float r = 0, g = 0, b = 0;       // colour, when the primitive has colours
  double nx = 0, ny = 0, nz = 1;   // normal, when the primitive has normals
  double t = 0;                    // texture coordinate, when textured
};

enum class SceneKind { polygon, lines, line_strip, points };

struct ScenePrimitive {
  SceneKind kind;
  std::vector<SceneVertex> v;
  bool colors = false, normals = false, textured = false;
  float flat[3] = {1, 1, 1};  // colour set before glBegin
  float size = 1;             // line width, or point radius
};

struct Scene {
  int width = 32, height = 32;
  double projection[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  double modelview[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  bool lighting = false;
  float light_position[4] = {0, 0, 1, 0};
  float diffuse = 0.8f;
  bool use_texture = false;
  float texture[256][3] = {};
  std::vector<ScenePrimitive> primitives;
};

// Draws the scene with the reference implementation into RGBA bytes, row 0
// at the bottom, on a black background; false (with the reason) when it is
// not available.
bool reference_render(const Scene& scene, std::vector<unsigned char>& rgba, std::string* why);

}  // namespace oc
