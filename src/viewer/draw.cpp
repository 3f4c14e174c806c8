// Shared drawing pieces, stroke text, draw_string and the colour bar (both
// builds), and the octree forms of box, cells, squares, draw_vof, isoline,
// isosurface, vectors and labels. The quadtree forms are in draw2d.cpp.
#include "viewer/draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "viewer/expression.h"
#include "viewer/isosurface_full.h"
#include "viewer/neighborhood.h"
#include "viewer/quiet_cells.h"
#include "vof/fractions.h"
#include "vof/geometry.h"
#include "gl/fb_tiny.h"
#include "gl/og_stroke_mono_roman.h"
#include "gl/polygonize.h"
#include "grid/utils.h"

namespace oc {

// Holds the value of view->reversed between begin_draw_lines and end_draw_lines. There is one slot
// for the whole program, so the two calls must come in pairs and a pair must not enclose another:
// an inner begin would overwrite the outer value with 0.
unsigned char _reversed = 0;

namespace {
const float black[3] = {0, 0, 0};
// Gives back the caller's own array, or the shared black one when the pointer is null, so the line
// and text routines can index the result without a test.
const float* or_black(const float* c) { return c ? c : black; }
}  // namespace

// ---------------------------------------------------------------------------
// Emitters

void emit_color(PixelColor c) { vertex_buffer_glColor3f(c.r / 255.f, c.g / 255.f, c.b / 255.f); }

// The map works in place, so it gets a copy of the point and the caller's coordinates stay
// unmapped. Drawing code therefore computes positions and interpolates fields in domain
// coordinates and leaves the mapping to this last step.
void glvertex3d(oculen* view, double x, double y, double z) {
  if (view->map) {
    double p[3] = {x, y, z};
    view->map(p);
    vertex_buffer_glVertex3d(p[0], p[1], p[2]);
  } else {
    vertex_buffer_glVertex3d(x, y, z);
  }
}

// The map takes three coordinates, so a planar point goes in with z = 0, and whatever the map puts
// in the third one is dropped.
void glvertex2d(oculen* view, double x, double y) {
  if (view->map) {
    double p[3] = {x, y, 0};
    view->map(p);
    vertex_buffer_glVertex2d(p[0], p[1]);
  } else {
    vertex_buffer_glVertex2d(x, y);
  }
}

void glnormal3d(oculen* view, double nx, double ny, double nz) {
  // Either flag turns the normal round, and both together still turn it once. The batched
  // triangles of isosurface bypass this function and repeat the same test in `flip`, so the two
  // must stay in step.
  if (view->camera_from_file || view->reversed) nx = -nx, ny = -ny, nz = -nz;
  // While a capture has a normal array, the normal goes there as three floats; otherwise it
  // becomes the current OpenGL normal. The view's map is not applied to normals.
  if (VertexBuffer.normal) {
    float n[3] = {float(nx), float(ny), float(nz)};
    vertex_buffer_append(VertexBuffer.normal, n, sizeof n);
  } else {
    glNormal3d(nx, ny, nz);
  }
}

void begin_colorized(const float fc[3], bool constant_color, const double table[NCMAP][3],
                     bool use_texture) {
  // With a texture, the colour map becomes a strip of 256 texels and the vertices then carry only
  // a coordinate in [0, 1]. Texel i holds the colour at i / 255, so texel 0 is the low end, texel
  // 51 is at 0.2 and texel 255 is the high end.
  if (use_texture) {
    float texels[256][3];
    for (int i = 0; i < 256; i++) {
      PixelColor c = colormap_color(table, i / 255., 0, 1);
      texels[i][0] = c.r / 255.f;
      texels[i][1] = c.g / 255.f;
      texels[i][2] = c.b / 255.f;
    }
    glTexImage1D(GL_TEXTURE_1D, 0, GL_RGB, 256, 0, GL_RGB, GL_FLOAT, texels);
    glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Clamping keeps a coordinate of exactly 0 or 1 on the end colours; with the default repeat
    // mode, linear filtering would blend the two ends of the map there.
    glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_1D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Texturing stays enabled on return. The caller has to disable GL_TEXTURE_1D after its last
    // polygon, or later drawing would be textured too.
    glEnable(GL_TEXTURE_1D);
  }
  // The constant colour also matters with a texture: by default OpenGL multiplies texels by the
  // current colour, so a white fc leaves the map's colours as they are, while a black one would
  // hide them.
  if (constant_color) vertex_buffer_glColor3f(fc[0], fc[1], fc[2]);
}

double interp(Point point, scalar s, double xp, double yp, double zp) {
  // The offsets xp, yp, zp are in cell widths from the cell centre, so -0.5 and 0.5 are its faces.
  // The first cell inside the domain has index 2. With L0 = 1 at level 3, delta is 0.125, and i =
  // 2 with xp = 0.5 gives x = X0 + 0.125, the right face of that cell.
  double delta = L0 / static_cast<double>(int64_t(1) << point.level);
  double x = X0 + (point.i - 2 + 0.5 + xp) * delta;
  double y = Y0 + (point.j - 2 + 0.5 + yp) * delta;
#if OCULEN_DIMENSION == 3
  double z = Z0 + (point.k - 2 + 0.5 + zp) * delta;
#else
  double z = 0;
  (void)zp;
#endif
  return interpolate_linear(point, s, x, y, z);
}

void mapped_position(oculen* view, double centre[3], double* radius) {
  // The unmapped centre is saved first because the map overwrites `centre` on the next line, and
  // the corners below have to start from the unmapped position.
  const double x = centre[0], y = centre[1], z = centre[2], r = *radius;
  view->map(centre);
  // The new radius is the largest distance from the mapped centre to a mapped corner of the box of
  // half-width r. With a map that changes nothing, r becomes sqrt(3) r in the octree build and
  // sqrt(2) r in the quadtree build, where z stays 0 and each corner is visited twice.
  double largest = 0;
  for (int i = -1; i <= 1; i += 2)
    for (int j = -1; j <= 1; j += 2)
      for (int k = -1; k <= 1; k += 2) {
        double p[3] = {x + i * r, y + j * r, dimension == 3 ? z + k * r : 0};
        view->map(p);
        double d2 = 0;
        for (int a = 0; a < 3; a++) d2 += (p[a] - centre[a]) * (p[a] - centre[a]);
        if (d2 > largest) largest = d2;
      }
  *radius = std::sqrt(largest);
}

void begin_draw_lines(oculen* view, const float lc[3], float lw) {
  lc = or_black(lc);
  // The shift along z is applied to the projection matrix, so it moves only what is drawn until
  // end_draw_lines pops it. It grows with the field of view. The matrix mode is still
  // GL_PROJECTION on return, so a caller that moves the model must select GL_MODELVIEW itself.
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glTranslatef(0, 0, view->line_offset * view->fov / 24);
  vertex_buffer_glColor3f(lc[0], lc[1], lc[2]);
  // A width of zero or less means 1. The factor `samples` is applied to each line width set in the
  // drawing code, so widths keep their proportions when that number changes.
  glLineWidth((lw > 0 ? lw : 1) * view->samples);
  // Clearing `reversed` stops glnormal3d from turning normals on its account while lines are
  // drawn. A normal meant for the lines must therefore be sent after this call, as cells does.
  _reversed = view->reversed;
  view->reversed = 0;
}

void end_draw_lines() {
  // The pop acts on the current matrix stack, and the code in between may have switched to
  // GL_MODELVIEW, so the mode is set again before it.
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  oculen* view = draw();
  view->reversed = _reversed;
}

// ---------------------------------------------------------------------------
// Interface cells

bool cfilter(Point point, scalar c) {
  // The block around a leaf is always allocated: its parent's refinement
  // made every neighbour's children.
  double b[27] = {};
  foreach_neighbor(point, [&](const Point& q) {
    const int di = q.i - point.i, dj = q.j - point.j;
    const int dk = dimension == 3 ? index_along(q, 2) - index_along(point, 2) : 0;
    // The block is laid out with x slowest and z fastest: offset (0, 0, 0) lands at 13 and (1, 0,
    // 0) at 22. In the quadtree build dk is always 0, so only the entries whose index is 1 modulo
    // 3 are filled and the rest stay 0.
    b[(di + 1) * 9 + (dj + 1) * 3 + dk + 1] = val(c, q);
  });
  return cfilter_block(b);
}

bool cfilter_block(const double b[27]) {
  // Index 13 is 1 * 9 + 1 * 3 + 1, the cell itself in the layout that cfilter fills.
  constexpr int centre = 13;
  const double v = b[centre];
  // The face neighbours: (+-1, 0, 0), (0, +-1, 0) and, in the octree
  // build, (0, 0, +-1).
  constexpr int faces[6] = {4, 22, 10, 16, 12, 14};
  auto face_neighbor = [&](auto test) {
    // Only the first 2 * dimension entries of `faces` are tested, so the quadtree build stops
    // before the two z neighbours, whose entries it never fills.
    for (int n = 0; n < 2 * dimension; n++)
      if (test(b[faces[n]])) return true;
    return false;
  };
  // A cell that is practically empty counts as an interface cell only when a face neighbour is
  // practically full, since the interface then lies on their common face. The next line is the
  // mirror case. Such a cell never reaches the counting below.
  if (v <= 0.001) return face_neighbor([](double w) { return w >= 0.996; });
  if (v >= 0.999) return face_neighbor([](double w) { return w <= 0.004; });
  // For a partly filled cell, the eighth mixed cell of the block (the fourth in the quadtree
  // build) settles the matter, the cell itself included in the count. With fewer, the values must
  // spread over more than 0.5: a lone 0.3 among zeros spreads 0.3 and is rejected, but one full
  // cell in the block makes the spread 1 and it is accepted.
  constexpr int most_mixed = dimension == 3 ? 7 : 3;
  int mixed = 0;
  double largest = -1e30, smallest = 1e30;
  for (int n = 0; n < 27; n++) {
    // Skips the entries the quadtree build leaves at 0; counted as values, they would pull
    // `smallest` down to 0 and make the spread too large.
    if (dimension == 2 && n % 3 != 1) continue;
    const double w = b[n];
    if (w > 0.001 && w < 0.999) {
      if (mixed == most_mixed) return true;
      mixed++;
    }
    if (w > largest) largest = w;
    if (w < smallest) smallest = w;
  }
  return largest - smallest > 0.5;
}

// Declares the reads of cfilter: the whole 3 x 3 x 3 block, or 3 x 3 in the quadtree build. If the
// test is changed to look further, these loops must grow with it, or it would read values the
// stencil pass has not brought up to date.
void _stencil_cfilter(Stencil& stencil, scalar c) {
  for (int di = -1; di <= 1; di++)
    for (int dj = -1; dj <= 1; dj++)
      for (int dk = dimension == 3 ? -1 : 0; dk <= (dimension == 3 ? 1 : 0); dk++)
        stencil.read(c, di, dj, dk);
}

// ---------------------------------------------------------------------------
// Colour set-up

double ColorSetup::value(const Point& p) const { return level ? p.level : val(field, p); }

namespace {

// The statistics of the last few fields that set a colour range, kept
// while neither the field, the cell metric, the tree nor the domain
// changed: an automatic range then costs no pass over the leaves.
struct RememberedStats {
  // The value -1 marks an entry not yet used; field_stats is asked only about valid slots, so such
  // an entry cannot match.
  int slot = -1;
  // The change counters of the field, the metric and the tree at the time of the pass. All have to
  // be equal for reuse, because the mean and deviation weigh the leaves by volume and depend on
  // which leaves exist.
  uint64_t field, metric, tree;
  const Tree* grid;
  double L0;
  FieldStats stats;
};
RememberedStats remembered[8];
// The entry to overwrite next. It runs round the eight entries in order, so the oldest stored
// result goes first, however often it was reused.
int next_remembered = 0;

FieldStats field_stats(scalar f) {
  // The counters are read before statsf runs. Should that pass itself raise one of them, the
  // stored entry simply fails to match next time and the statistics are taken again.
  const uint64_t field = field_changes(f), metric = field_changes(cm);
  for (const RememberedStats& r : remembered)
    if (r.slot == f.i && r.field == field && r.metric == metric && r.tree == tree_changes &&
        r.grid == grid && r.L0 == L0)
      return r.stats;
  FieldStats stats = statsf(f);
  remembered[next_remembered] = {f.i, field, metric, tree_changes, grid, L0, stats};
  next_remembered = (next_remembered + 1) % 8;
  return stats;
}

}  // namespace

void delete_field(scalar s) {
  // A negative slot means no field, so a caller may pass the result of a failed or absent lookup.
  if (s.i < 0) return;
  // delete_fields takes a list that ends at a slot of -1, hence the second element.
  scalar list[2] = {s, {-1}};
  delete_fields(list);
}

bool color_setup(ColorSetup& cs, const char* color, double min, double max, double spread,
                 colormap cmap, float fc[3], bool white_fc, bool with_colorbar,
                 const ColorbarOptions& bar, const float lc[3], float lw) {
  // Settles the colour source and range for squares, draw_vof and isosurface. It may write fc,
  // which is why those commands take their parameters by value. On true the caller must later call
  // color_release; on false nothing has been drawn and no range was found.
  cs.named = color != nullptr;
  cs.min = min;
  cs.max = max;
  if (color && !strcmp(color, "level")) {
    cs.level = true;
    // A range of 0 to 0 stands for automatic. For "level" that is 0 to the depth of the tree, with
    // no pass over the cells.
    if (min == 0 && max == 0) cs.min = 0, cs.max = grid->depth;
  } else if (color) {
    cs.field = {compile_expression(color, &cs.is_temporary)};
    if (cs.field.i < 0) return false;
    if (min == 0 && max == 0) {
      FieldStats stats = field_stats(cs.field);
      // A negative spread takes the exact extremes. Otherwise the range is the mean plus or minus
      // `spread` standard deviations, with 0 standing for 5: mean 2 and deviation 0.1 give 1.5 to
      // 2.5, so a few extreme cells do not stretch the colours.
      if (spread < 0) {
        cs.min = stats.min, cs.max = stats.max;
      } else {
        double avg = stats.sum / stats.volume, k = spread == 0 ? 5 : spread;
        cs.min = avg - k * stats.stddev, cs.max = avg + k * stats.stddev;
      }
    }
  }
  if (color) (cmap ? cmap : jet)(cs.table);
  // An fc of all zeros is taken as not given and becomes white. An intended pure black therefore
  // cannot be asked for through these commands.
  if (white_fc && fc[0] == 0 && fc[1] == 0 && fc[2] == 0) fc[0] = fc[1] = fc[2] = 1;
  // The bar comes last because it is labelled with cs.min and cs.max, which an automatic range has
  // only just filled in.
  if (with_colorbar)
    colorbar(cmap ? cmap : jet, bar.size, bar.pos, bar.caption, bar.caption_scale, cs.min, cs.max,
             bar.horizontal, bar.border, bar.show_mid, lc, lw, bar.font_size, bar.number_format,
             bar.steps);
  return true;
}

void color_release(ColorSetup& cs) {
  // Only a field made for the expression is deleted; a field named directly belongs to the
  // simulation. Clearing the flag afterwards makes a second call harmless.
  if (cs.is_temporary) delete_field(cs.field);
  cs.is_temporary = false;
}

// ---------------------------------------------------------------------------
// Stroke text

namespace {
const StrokeCharacter* glyph(int c) {
  const StrokeFont& f = ogStrokeMonoRoman;
  // Code 0 and codes beyond the font give null, and so may a gap in the font's table. Each caller
  // tests for null before using the glyph.
  return c >= 1 && c < f.count ? f.chars[c] : nullptr;
}
void stroke_glyph(const StrokeCharacter* g) {
  for (int s = 0; s < g->nstrips; s++) {
    const StrokeLineStrip& strip = g->strips[s];
    vertex_buffer_glBegin(GL_LINE_STRIP);
    for (int p = 0; p < strip.npoints; p++)
      vertex_buffer_glVertex2d(strip.points[p].x, strip.points[p].y);
    vertex_buffer_glEnd();
  }
  // Moves the origin right by the glyph's width, so the next glyph is drawn beside it. This has to
  // come after the last strip has ended, because OpenGL does not allow matrix calls between begin
  // and end, and callers must save the matrix if they need it back.
  glTranslatef(g->advance, 0, 0);
}
}  // namespace

float char_width() {
  const StrokeFont& f = ogStrokeMonoRoman;
  // The code of '1' is 49, so a font with fewer than 50 entries has no such glyph and the width is
  // 0.
  return f.count < 50 ? 0 : gl_StrokeWidth('1');
}

void box_tics() {
  const double z = dimension == 3 ? Z0 : 0;
  // The scale makes 60 characters span the side of the box: with L0 = 1, each is 1/60 wide. The
  // label offsets below are in font units and are multiplied by sc to become lengths in the
  // domain.
  const float cw = char_width(), H = gl_StrokeHeight(), sc = L0 / (60 * cw);
  char text[80];
  // Writes the number into the shared `text` and returns its width in font units. The label using
  // it must be drawn before the next call overwrites it.
  auto number = [&](double v) {
    snprintf(text, sizeof text, "%g", v);
    return gl_StrokeLength(text);
  };
  // One label at (x, y, z), turned by `angle` degrees about (ax, ay, az).
  auto label = [&](const char* s, double x, double y, double zz, float scale, float angle = 0,
                   float ax = 0, float ay = 0, float az = 1) {
    glPushMatrix();
    glTranslatef(x, y, zz);
    if (angle) glRotatef(angle, ax, ay, az);
    glScalef(scale, scale, 1);
    gl_StrokeString(s);
    glPopMatrix();
  };
  // Nine labels per axis, at the eighths of the side with both ends included.
  for (int m = 0; m <= 8; m++) {
    double x = X0 + m * L0 / 8;
    number(x);
    // Turned by -90 degrees about z, the text runs downward from the box and its upper side faces
    // +x. Moving it back by a quarter of the font height therefore lines it up with the tick
    // position.
    label(text, x - (H / 4) * sc, Y0 - (cw / 3) * sc, z, sc, -90);
    double y = Y0 + m * L0 / 8;
    float w = number(y);
    label(text, X0 - (cw / 3 + w) * sc, y - (H / 4) * sc, z, sc);
    if (dimension == 3) {
      double zm = Z0 + m * L0 / 8;
      w = number(zm);
      // Turning by -90 degrees about x points the text's upper side toward -z, so here the
      // quarter-height shift is added where the y labels subtract it.
      label(text, X0 - (cw / 3 + w) * sc, Y0, zm + (H / 4) * sc, sc, -90, 1, 0, 0);
    }
  }
  // Here only the width matters: the label at the middle of the axis is measured so that the axis
  // letter, drawn at twice the scale, is set beyond it. The same is done for the other axes.
  float w = number(X0 + L0 / 2);
  label("X", X0 + L0 / 2 - (H / 2) * sc, Y0 - (4 * cw + w) * sc, z, 2 * sc);
  w = number(Y0 + L0 / 2);
  label("Y", X0 - (4 * cw + w) * sc, Y0 + L0 / 2 - (H / 2) * sc, z, 2 * sc);
  if (dimension == 3) {
    w = number(Z0 + L0 / 2);
    label("Z", X0 - (4 * cw + w) * sc, Y0, Z0 + L0 / 2 + (H / 2) * sc, 2 * sc, -90, 1, 0, 0);
  }
}

void gl_StrokeCharacter(int c) {
  if (const StrokeCharacter* g = glyph(c)) stroke_glyph(g);
}

void gl_StrokeString(const char* s) {
  if (!s) return;
  float line = 0;
  // Bytes are read as unsigned, so codes above 127 stay positive when they reach glyph. A byte
  // without a glyph is skipped and takes no space.
  for (const unsigned char* b = reinterpret_cast<const unsigned char*>(s); *b; b++) {
    if (*b == '\n') {
      // Undoes the advance of the finished line and goes down by one font height. After the last
      // line the matrix is left at the end of the text, so callers that go on drawing wrap this
      // function in a push and a pop.
      glTranslatef(-line, -ogStrokeMonoRoman.height, 0);
      line = 0;
    } else if (const StrokeCharacter* g = glyph(*b)) {
      stroke_glyph(g);
      line += g->advance;
    }
  }
}

float gl_StrokeWidth(int c) {
  const StrokeCharacter* g = glyph(c);
  return g ? g->advance : 0;
}

float gl_StrokeLength(const char* s) {
  if (!s) return 0;
  // The longest line counts, not the sum: with a fixed advance w, "ab\nc" gives 2w. The same bytes
  // are skipped as in gl_StrokeString, so the length agrees with what is drawn.
  float longest = 0, line = 0;
  for (const unsigned char* b = reinterpret_cast<const unsigned char*>(s); *b; b++) {
    if (*b == '\n') {
      line = 0;
    } else if (const StrokeCharacter* g = glyph(*b)) {
      line += g->advance;
    }
    if (line > longest) longest = line;
  }
  return longest;
}

float gl_StrokeHeight() { return ogStrokeMonoRoman.height; }

bool draw_string(const char* str, int pos, float size, const float lc[3], float lw) {
  lc = or_black(lc);
  oculen* view = draw();
  // With both matrices set to the identity, the text is placed directly in a window that runs from
  // -1 to 1 on each axis, independent of the camera. Both are restored at the end.
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();
  vertex_buffer_glColor3f(lc[0], lc[1], lc[2]);
  glLineWidth((lw > 0 ? lw : 1) * view->samples);
  float cw = char_width(), H = gl_StrokeHeight();
  // `size` is the number of characters that fill the width of the window. At the default of 40
  // each takes 2 / 40 = 0.05. The vertical scale is corrected by the window's proportions, so
  // letters keep their shape when it is not square.
  float sx = 2 / ((size ? size : 40) * cw), sy = sx * view->width / view->height;
  // The width for right alignment is counted in bytes of the whole string, line breaks included. A
  // null string counts as 0 and gl_StrokeString then draws nothing.
  float n = str ? strlen(str) : 0;
  // 0 is bottom left, 1 top left, 2 top right, and any other value bottom right. On the right the
  // start is moved back by n characters so that a single line ends at the edge.
  switch (pos) {
    case 0:
      glTranslatef(-1, 0.5f * cw * sy - 1, 0);
      break;
    case 1:
      glTranslatef(-1, 1 - H * sy, 0);
      break;
    case 2:
      glTranslatef(1 - n * cw * sx, 1 - H * sy, 0);
      break;
    default:
      glTranslatef(1 - n * cw * sx, 0.5f * cw * sy - 1, 0);
      break;
  }
  glScalef(sx, sy, 1);
  gl_StrokeString(str);
  // Each pop needs its own matrix mode selected first, since it acts on the current stack. The
  // projection mode is left selected on return.
  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  return true;
}

// ---------------------------------------------------------------------------
// Colour bar

bool colorbar(colormap cmap, float size, const float pos[2], const char* caption,
              double caption_scale, double min, double max, bool horizontal, bool border,
              bool show_mid, const float lc[3], float lw, float font_size,
              const char* number_format, int steps) {
  lc = or_black(lc);
  oculen* view = draw();
  // Lighting is switched off so the bar shows the plain colours of the map, and it is not switched
  // on again here.
  glDisable(GL_LIGHTING);
  glMatrixMode(GL_PROJECTION);
  glPushMatrix();
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glPushMatrix();
  glLoadIdentity();

  // Lengths are in window units, where the window is 2 wide. The default of 15 gives a thickness
  // of 0.133 and a length of 0.533.
  float h = 2 / (size ? size : 15), len = 4 * h;
  // At least one step, which keeps the division below valid when `steps` is zero or negative.
  int n = steps > 1 ? steps : 1;
  float dh = len / n;
  glTranslatef(pos[0], pos[1], 0);
  double table[NCMAP][3];
  (cmap ? cmap : jet)(table);

  vertex_buffer_glBegin(GL_QUADS);
  float a0 = 0;
  for (int i = 0; i < n; i++, a0 += dh) {
    // The first step gets the low end of the map and the last the high end: with 5 steps the
    // positions are 0, 0.25, 0.5, 0.75 and 1. A single step takes 0, which avoids dividing by
    // zero.
    emit_color(colormap_color(table, n > 1 ? i / double(n - 1) : 0, 0, 1));
    float a1 = a0 + dh;
    if (horizontal) {
      vertex_buffer_glVertex2d(a1, 0);
      vertex_buffer_glVertex2d(a1, h);
      vertex_buffer_glVertex2d(a0, h);
      vertex_buffer_glVertex2d(a0, 0);
    } else {
      vertex_buffer_glVertex2d(0, a1);
      vertex_buffer_glVertex2d(h, a1);
      vertex_buffer_glVertex2d(h, a0);
      vertex_buffer_glVertex2d(0, a0);
    }
    view->ndrawn++;
  }
  vertex_buffer_glEnd();

  glLineWidth((lw > 0 ? lw : 1) * view->samples);
  vertex_buffer_glColor3f(lc[0], lc[1], lc[2]);
  if (border) {
    vertex_buffer_glBegin(GL_LINE_LOOP);
    vertex_buffer_glVertex2d(0, 0);
    if (horizontal) {
      vertex_buffer_glVertex2d(0, h);
      vertex_buffer_glVertex2d(len, h);
      vertex_buffer_glVertex2d(len, 0);
    } else {
      vertex_buffer_glVertex2d(h, 0);
      vertex_buffer_glVertex2d(h, len);
      vertex_buffer_glVertex2d(0, len);
    }
    vertex_buffer_glEnd();
  }

  float cw = char_width(), H = gl_StrokeHeight();
  float fs = font_size ? font_size : 20;
  float sx = 2 / (fs * cw), sy = sx * view->width / view->height;
  vertex_buffer_glColor3f(lc[0], lc[1], lc[2]);
  if (horizontal)
    glTranslatef(0, -H / view->height, 0);
  else
    glTranslatef(h, -H / (3 * view->height), 0);
  // From here on translations are in font units, so lengths of the bar have to be divided by sx or
  // sy to come out the same in the window.
  glScalef(sx, sy, 1);

  // The format is applied to one double, so a caller's own format must hold exactly one
  // floating-point conversion, such as "%.2f". The text is cut at 98 characters.
  const char* format = number_format ? number_format : "%g";
  char label[99];
  auto number = [&](double v, float dx, float dy) {
    snprintf(label, sizeof label, format, v);
    glPushMatrix();
    // Below a horizontal bar the number is centred on its tick by moving back half its width,
    // counted from the first character to the last. Beside a vertical bar it starts at the bar's
    // edge.
    float shift = horizontal ? -0.5f * cw * (strlen(label) - 1) : 0;
    glTranslatef(shift + dx, dy, 0);
    glScalef(caption_scale, caption_scale, 1);
    gl_StrokeString(label);
    glPopMatrix();
  };
  // A limit at or beyond 1e30 in size stands for no limit and gets no number.
  if (min > -1e30) number(min, 0, 0);
  // This shift is outside the push and pop of `number`, so it stays: the origin is now the far end
  // of the bar. The middle number and the caption below are placed by going back from there.
  if (horizontal)
    glTranslatef(len / sx, 0, 0);
  else
    glTranslatef(0, len / sy, 0);
  if (max < 1e30) number(max, 0, 0);
  if (show_mid) {
    if (horizontal)
      number((min + max) * 0.5, -len / (2 * sx), 0);
    else
      number((min + max) * 0.5, 0, -len / (2 * sy));
  }
  const char* text = caption ? caption : "";
  // Over a horizontal bar the caption goes back half the bar and half its own width, then up by
  // the bar's thickness. For a vertical bar it goes back across the thickness to the outer edge.
  // The later shift by H lifts it clear in both cases.
  if (horizontal)
    glTranslatef(-0.5f * cw * caption_scale * (float(strlen(text)) - 1) - len / (2 * sx), h / sy,
                 0);
  else
    glTranslatef(-h / sx, 0, 0);
  glScalef(caption_scale, caption_scale, 1);
  glTranslatef(0, H, 0);
  gl_StrokeString(text);

  glMatrixMode(GL_MODELVIEW);
  glPopMatrix();
  glMatrixMode(GL_PROJECTION);
  glPopMatrix();
  return true;
}

// ---------------------------------------------------------------------------
// Octree commands

#if OCULEN_DIMENSION == 3

bool box(bool notics, const float lc[3], float lw) {
  // Draws the twelve edges of the domain through glvertex3d, so they follow the view's map; the
  // tick labels are placed without it.
  oculen* view = draw();
  begin_draw_lines(view, lc, lw);
  // begin_draw_lines leaves the projection matrix selected, while the labels of box_tics must be
  // moved by the model matrix.
  glMatrixMode(GL_MODELVIEW);
  if (!notics) box_tics();
  // Level 0 has the single root cell, whose index 2 on each axis gives a centre of X0 + L0 / 2 and
  // so on.
  foreach_level(0, [&](const Point& p) {
    double delta = L0, d = delta / 2;
    double x = X0 + (p.i - 2 + 0.5) * delta, y = Y0 + (p.j - 2 + 0.5) * delta,
           z = Z0 + (p.k - 2 + 0.5) * delta;
    // Each pass draws the four edges of one z face and the two edges along z on one x side, so two
    // passes make twelve.
    for (int s = -1; s <= 1; s += 2) {
      vertex_buffer_glBegin(GL_LINE_LOOP);
      glvertex3d(view, x - d, y - d, z + s * d);
      glvertex3d(view, x + d, y - d, z + s * d);
      glvertex3d(view, x + d, y + d, z + s * d);
      glvertex3d(view, x - d, y + d, z + s * d);
      vertex_buffer_glEnd();
      view->ndrawn++;
      vertex_buffer_glBegin(GL_LINES);
      glvertex3d(view, x + s * d, y - d, z - d);
      glvertex3d(view, x + s * d, y - d, z + d);
      glvertex3d(view, x + s * d, y + d, z - d);
      glvertex3d(view, x + s * d, y + d, z + d);
      vertex_buffer_glEnd();
      view->ndrawn++;
    }
  });
  end_draw_lines();
  return true;
}

namespace {

// The plane of cells and squares: a unit normal and its offset.
struct CutPlane {
  // Of length 1 once cut_plane has scaled it. The offset is divided by the same length, so the
  // plane stays where it was.
  double n[3];
  double alpha;
  // A plane given with an infinite or undefined number cuts nothing.
  bool finite() const {
    return std::isfinite(n[0]) && std::isfinite(n[1]) && std::isfinite(n[2]) &&
           std::isfinite(alpha);
  }
};

CutPlane cut_plane(const double n[3], double alpha) {
  static const double up[3] = {0, 0, 1};
  // No normal means a horizontal plane, with its normal along z.
  if (!n) n = up;
  // The offset is made smaller by one part in ten million, so 0.5 becomes 0.49999995. A plane
  // asked for exactly on a face between cells then falls just inside the cells on one side. An
  // offset of 0 is unchanged.
  CutPlane p{{n[0], n[1], n[2]}, alpha * 0.9999999};
  double norm = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  if (norm > 0) {
    for (double& c : p.n) c /= norm;
    p.alpha /= norm;
  } else {
    // A normal of length zero has no direction to scale, so it becomes (0, 0, 1) and the offset is
    // used undivided.
    p.n[2] = 1;
  }
  return p;
}

// The cut polygon of the cell; returns its number of points.
int cut_polygon(const CutPlane& plane, double a, coord pts[12]) {
  // The points come back in cell widths from the cell centre, so callers multiply them by the cell
  // size and add its position. Fewer than three points means there is nothing to draw.
  return facets({plane.n[0], plane.n[1], plane.n[2]}, a, pts, 1);
}

bool capturing_colors() { return VertexBuffer.color != nullptr; }

}  // namespace

bool cells(const double n[3], double alpha, const float lc[3], float lw) {
  oculen* view = draw();
  begin_draw_lines(view, lc, lw);
  CutPlane plane = cut_plane(n, alpha);
  // One normal serves the whole plane. It is sent after begin_draw_lines has cleared `reversed`,
  // so only a camera read from a file can still turn it.
  glnormal3d(view, plane.n[0], plane.n[1], plane.n[2]);
  if (plane.finite())
    foreach_visible_plane(plane.n, plane.alpha, [&](const VisitedCell& v, double a) {
      coord pts[12];
      int m = cut_polygon(plane, a, pts);
      // Leaves only this cell: the body is a function called for each visited cell, and the walk
      // continues.
      if (m < 3) return;
      vertex_buffer_glBegin(GL_LINE_LOOP);
      for (int q = 0; q < m; q++)
        glvertex3d(view, v.x + pts[q].x * v.delta, v.y + pts[q].y * v.delta,
                   v.z + pts[q].z * v.delta);
      vertex_buffer_glEnd();
      view->ndrawn++;
    });
  end_draw_lines();
  return true;
}

bool squares(SquaresParams p) {
  ColorSetup cs;
  // Set-up comes before other drawing state is touched, so a bad colour expression can return at
  // once with nothing to undo.
  if (!color_setup(cs, p.color, p.min, p.max, p.spread, p.cmap, p.fc, true, p.with_colorbar, p.bar,
                   p.lc, p.lw))
    return false;
  oculen* view = draw();
  glShadeModel(GL_SMOOTH);
  const bool capture = capturing_colors();
  // False when no colour is named and also for "level", which is read from the cell and has no
  // field.
  const bool field = cs.field.i >= 0;
  if (p.linear) {
    // Two ways to colour by interpolation: a capture gets a colour at each vertex, since it
    // records vertex data, while rendering uses the texture and only a coordinate. The texture way
    // is more exact inside a polygon, because the value is interpolated before it is turned into a
    // colour.
    begin_colorized(p.fc, !cs.named || !capture, cs.table, cs.named && field && !capture);
    // interp reads neighbouring cells, so their values have to be brought up to date before the
    // walk starts.
    if (field) {
      static LoopSite site;
      Stencil st(site);
      _stencil_interpolate_linear(Point{}, cs.field);
      st.run();
    }
  }
  CutPlane plane = cut_plane(p.n, p.alpha);
  glnormal3d(view, plane.n[0], plane.n[1], plane.n[2]);
  const double range = cs.max - cs.min;
  if (plane.finite())
    foreach_visible_plane(plane.n, plane.alpha, [&](const VisitedCell& v, double a) {
      // Cells marked as having no data leave a hole in the plane.
      if (field && val(cs.field, v.point) == nodata) return;
      coord pts[12];
      int m = cut_polygon(plane, a, pts);
      if (m < 3) return;
      if (p.linear) {
        // The mean of the corners becomes the centre of a triangle fan, so a polygon of m points
        // is drawn as m triangles. Repeating the first corner at the end closes the fan.
        coord q = {0, 0, 0};
        for (int k = 0; k < m; k++) q.x += pts[k].x, q.y += pts[k].y, q.z += pts[k].z;
        q.x /= m, q.y /= m, q.z /= m;
        auto vertex = [&](const coord& r) {
          if (field) {
            double u = interp(v.point, cs.field, r.x, r.y, r.z);
            if (capture) {
              emit_color(colormap_color(cs.table, u, cs.min, cs.max));
            } else {
              // With a range of 2 to 6, a value of 3 gives 0.25. Values outside go to the end
              // colours, and an empty or inverted range gives 0 rather than a division by zero.
              double t = range > 0 ? std::clamp((u - cs.min) / range, 0., 1.) : 0;
              glTexCoord1d(t);
            }
          }
          glvertex3d(view, v.x + r.x * v.delta, v.y + r.y * v.delta, v.z + r.z * v.delta);
        };
        vertex_buffer_glBegin(GL_TRIANGLE_FAN);
        vertex(q);
        for (int k = 0; k < m; k++) vertex(pts[k]);
        vertex(pts[0]);
        vertex_buffer_glEnd();
      } else {
        PixelColor c{};
        if (cs.named) c = colormap_color(cs.table, cs.value(v.point), cs.min, cs.max);
        vertex_buffer_glBegin(GL_POLYGON);
        for (int k = 0; k < m; k++) {
          // The same colour is sent before each vertex, because a capture stores colours per
          // vertex.
          if (cs.named) emit_color(c);
          glvertex3d(view, v.x + pts[k].x * v.delta, v.y + pts[k].y * v.delta,
                     v.z + pts[k].z * v.delta);
        }
        vertex_buffer_glEnd();
      }
      view->ndrawn++;
    });
  if (p.linear) glDisable(GL_TEXTURE_1D);
  color_release(cs);
  return true;
}

bool draw_vof(DrawVofParams p) {
  scalar c = lookup_field(p.c);
  if (c.i < 0) {
    fprintf(stderr, "draw_vof(): no field named '%s'\n", p.c ? p.c : "");
    fflush(stderr);
    return false;
  }
  vector s = p.s ? lookup_vector(p.s) : no_face_fractions;
  ColorSetup cs;
  // This return comes before the prolongation of c is replaced, so the field needs no restoring on
  // failure.
  if (!color_setup(cs, p.color, p.min, p.max, p.spread, p.cmap, p.fc, true, p.with_colorbar, p.bar,
                   p.lc, p.lw))
    return false;
  // Volume fractions need their own refinement for values at changes of level. Another operator is
  // swapped out for the duration of the drawing, and marking c dirty makes the stencil pass
  // recompute the values with the new one. The swap must therefore come before either pass below.
  field_operator prolongation = attr(c).prolongation;
  const bool replaced = prolongation != fraction_refine;
  if (replaced) {
    attr(c).prolongation = fraction_refine;
    attr(c).dirty = 1;
  }
  oculen* view = draw();
  double larger = std::isfinite(p.larger) ? p.larger : 0;
  // An unset or non-finite `larger` gets a default for facets: 1 for outlines and for one colour
  // per polygon, 1.1 for plain or interpolated surfaces.
  if (larger == 0) larger = p.edges || (p.color && !p.linear) ? 1 : 1.1;

  // The subtrees without interface cells, marked once the stencil passes
  // below bring c up to date, are not walked.
  auto visit = [&](auto&& body) {
    const QuietCells quiet(c);
    foreach_visible_except(view, [&](const Point& q) { return quiet.quiet(q); }, body);
  };
  auto interface_cell = [&](const Point& q) {
    // The test has a quick form on a block copied in one go. When cell_block cannot supply it,
    // cfilter gathers the same 27 values cell by cell, so the answer does not depend on which one
    // runs.
    double b[27];
    return cell_block(q, c, b) ? cfilter_block(b) : cfilter(q, c);
  };
  auto polygon = [&](const VisitedCell& v, coord pts[12], coord& n) {
    // Cheap rejection first: the normal and offset are worked out only for interface cells. For
    // the others n is not set, so callers may use it only after finding at least three points.
    if (!interface_cell(v.point)) return 0;
    n = facet_normal(v.point, c, s);
    double alpha = plane_alpha(val(c, v.point), n);
    return facets(n, alpha, pts, larger);
  };

  if (p.edges) {
    begin_draw_lines(view, p.lc, p.lw);
    {
      // The pass covers the reads of both cfilter and facet_normal, and has to finish before
      // `visit` builds its marks from c.
      static LoopSite site;
      Stencil st(site);
      _stencil_cfilter(st, c);
      _stencil_facet_normal(Point{}, c, s);
      st.run();
    }
    visit([&](const VisitedCell& v) {
      coord pts[12], n;
      int m = polygon(v, pts, n);
      if (m < 3) return;
      vertex_buffer_glBegin(GL_LINE_LOOP);
      for (int q = 0; q < m; q++)
        glvertex3d(view, v.x + pts[q].x * v.delta, v.y + pts[q].y * v.delta,
                   v.z + pts[q].z * v.delta);
      vertex_buffer_glEnd();
      view->ndrawn++;
    });
    end_draw_lines();
  } else {
    const bool capture = capturing_colors();
    const bool field = cs.field.i >= 0;
    // "level" has no field to interpolate, so it cannot be drawn this way. Only a colour with
    // `linear` unset is applied per polygon.
    const bool interpolated = p.linear && p.color && field;
    const bool texture = interpolated && !capture;
    const bool per_polygon = !p.linear && p.color;
    begin_colorized(p.fc, !capture || !p.color, cs.table, texture);
    {
      static LoopSite site;
      Stencil st(site);
      _stencil_cfilter(st, c);
      _stencil_facet_normal(Point{}, c, s);
      if (interpolated) _stencil_interpolate_linear(Point{}, cs.field);
      if (!p.linear && field && is_slot(cs.field)) st.read(cs.field);
      st.run();
    }
    const double range = cs.max - cs.min;
    visit([&](const VisitedCell& v) {
      coord pts[12], n;
      int m = polygon(v, pts, n);
      if (m < 3) return;
      PixelColor flat{};
      if (per_polygon) flat = colormap_color(cs.table, cs.value(v.point), cs.min, cs.max);
      vertex_buffer_glBegin(GL_POLYGON);
      for (int q = 0; q < m; q++) {
        if (interpolated) {
          double u = interp(v.point, cs.field, pts[q].x, pts[q].y, pts[q].z);
          if (capture)
            emit_color(colormap_color(cs.table, u, cs.min, cs.max));
          else
            glTexCoord1d(range > 0 ? std::clamp((u - cs.min) / range, 0., 1.) : 0);
        } else if (per_polygon) {
          emit_color(flat);
        }
        // The normal and colour are sent before the position because the vertex is completed by
        // the position call and takes whatever is current then. All corners share the normal of
        // the plane in the cell.
        glnormal3d(view, n.x, n.y, n.z);
        glvertex3d(view, v.x + pts[q].x * v.delta, v.y + pts[q].y * v.delta,
                   v.z + pts[q].z * v.delta);
      }
      vertex_buffer_glEnd();
      view->ndrawn++;
    });
    glDisable(GL_TEXTURE_1D);
  }
  // Restores the field's own operator and marks it dirty again, so values computed with the
  // fraction refinement are not left for the simulation to read.
  if (replaced) {
    attr(c).prolongation = prolongation;
    attr(c).dirty = 1;
  }
  color_release(cs);
  return true;
}

bool isoline(IsolineParams) {
  // Draws nothing and reports failure to the caller, with the message flushed so it appears at
  // once.
  fputs("isoline() is not implemented in 3D yet\n", stderr);
  fflush(stderr);
  return false;
}

bool isosurface(IsosurfaceParams p) {
  if (!p.f) {
    fputs("isosurface(): no field to contour\n", stderr);
    fflush(stderr);
    return false;
  }
  const bool level_f = !strcmp(p.f, "level");
  bool f_new = false;
  scalar f = {-1};
  if (!level_f) {
    f = {compile_expression(p.f, &f_new)};
    if (f.i < 0) return false;
  }
  ColorSetup cs;
  if (!color_setup(cs, p.color, p.min, p.max, p.spread, p.cmap, p.fc, true, p.with_colorbar, p.bar,
                   p.lc, p.lw)) {
    // The contour field may be a temporary made for the expression just above, so the failure path
    // has to delete it.
    if (f_new) delete_field(f);
    return false;
  }
  if (level_f) {  // a level field is constant on each level: no surface
    color_release(cs);
    return true;
  }
  // The value at each cell vertex is the mean of f over the 8 cells around
  // it. The drawing loop takes it for the corners of each visited cell from
  // the block of cells around that cell, with the same sums, rather than
  // from a vertex field filled over the whole tree: the corners of the
  // visited cells are the only vertices it reads. The reads of f are
  // brought up to date by the stencil pass of the gradient below.
  //
  // On a complete uniform tree the whole surface comes from a dense copy of
  // f instead, with the gradient taken where the triangles need it: no
  // gradient field, no walk.
  // The gradient's reads of f: its face neighbours on each axis.
  auto read_face_neighbours = [f](Stencil& st) {
    for (int a = 0; a < 3; a++) {
      // The offset is declared anew for each axis; otherwise the +1 left by the previous axis
      // would turn the next reads into diagonal ones.
      int o[3] = {0, 0, 0};
      for (int d = -1; d <= 1; d += 2) {
        o[a] = d;
        st.read(f, o[0], o[1], o[2]);
      }
    }
  };
  const bool full = full_tree_isosurface_usable();
  if (full) {
    // f is brought up to date before full_tree_isosurface takes its dense copy, so the pass cannot
    // be left to the other path.
    static LoopSite site;
    Stencil st(site);
    read_face_neighbours(st);
    st.run();
  }
  const bool dense_surface = full && full_tree_isosurface(f, p.v);
  // Stays at -1 when the dense path produced the surface. The clean-up at the end tests the same
  // flag, so the lists never hold slots that were not created.
  vector n = {{-1}, {-1}, {-1}};
  DenseField dense(f);
  if (!dense_surface) {
    n = new_vector("n");
    {
      static LoopSite site;
      Stencil st(site);
      read_face_neighbours(st);
      st.write(n.x).write(n.y).write(n.z);
      st.run();
    }
    // Well-filled levels read f from a dense copy (made once f is up to
    // date, and valid while f does not change), the others from the tree.
    auto gradient = [&](const Point& q, Cell* c) {
      // Central difference over two cell widths. With L0 = 1 at level 3 that is 0.25, so
      // neighbours of 0.7 and 0.2 give a gradient of 2.
      double twice = 2 * L0 / static_cast<double>(int64_t(1) << q.level);
      double b[27];
      if (dense.block(q, b)) {
#ifdef OC_STENCIL_CHECKS
        for (int a = 0; a < 3; a++) stencil_access_check(n[a], 0, 0, 0, true);
#endif
        // f at (+-1, 0, 0), (0, +-1, 0), (0, 0, +-1) in the block.
        value_ref(c, n.x) = (b[22] - b[4]) / twice;
        value_ref(c, n.y) = (b[16] - b[10]) / twice;
        value_ref(c, n.z) = (b[14] - b[12]) / twice;
        return;
      }
      field_ref(n.x, q) = (field(f, q, 1, 0, 0) - field(f, q, -1, 0, 0)) / twice;
      field_ref(n.y, q) = (field(f, q, 0, 1, 0) - field(f, q, 0, -1, 0)) / twice;
      field_ref(n.z, q) = (field(f, q, 0, 0, 1) - field(f, q, 0, 0, -1)) / twice;
    };
    // Each leaf writes only its own gradient: the subtrees go to the worker
    // threads, the result is the same for any number of them.
    dense.prepare();
    foreach_subtree_parallel(gradient);
  }

  oculen* view = draw();
  glShadeModel(GL_SMOOTH);
  const bool capture = capturing_colors();
  const bool field_color = cs.field.i >= 0;
  begin_colorized(p.fc, !p.color || !capture, cs.table, p.linear && field_color && !capture);
  {
    static LoopSite site;
    // This pass runs after the gradient has been filled, because the interpolation of the normals
    // reads n in neighbouring cells too.
    Stencil st(site);
    if (!dense_surface) {
      _stencil_interpolate_linear(Point{}, n.x);
      _stencil_interpolate_linear(Point{}, n.y);
      _stencil_interpolate_linear(Point{}, n.z);
    }
    if (p.linear && field_color) _stencil_interpolate_linear(Point{}, cs.field);
    st.run();
  }
  // Offsets of the cell's corners along x, y and z, with 0 the low side and 1 the high side. The
  // order is the one in which polygonize takes its eight values, so it cannot be changed here
  // alone.
  static const int corner[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1},
                                   {0, 1, 0}, {1, 1, 0}, {1, 1, 1}, {0, 1, 1}};
  const bool interpolated = p.linear && field_color;
  // Also true for a linear request on "level": with no field to interpolate, it falls back to one
  // colour per cell.
  const bool per_cell = p.color && !interpolated;
  const double range = cs.max - cs.min;
  // Under capture the triangles go into the arrays many at a time.
  std::optional<TriangleBatch> batch;
  if (capture && triangle_batch_usable()) batch.emplace();
  const bool flip = view->camera_from_file || view->reversed;
  auto batch_triangle = [&](const Point& cell, const double P[3][3], const double g[3][3],
                            const PixelColor& flat) {
    float normals[3][3], colors[3][3];
    // The mapping is applied to this copy. P must stay in domain coordinates, because the colour
    // lookup below interpolates at P.
    double points[3][3];
    for (int q = 0; q < 3; q++) {
      for (int a = 0; a < 3; a++) {
        normals[q][a] = float(flip ? -g[q][a] : g[q][a]);
        points[q][a] = P[q][a];
      }
      PixelColor c = flat;
      if (interpolated)
        c = colormap_color(cs.table, interpolate_linear(cell, cs.field, P[q][0], P[q][1], P[q][2]),
                           cs.min, cs.max);
      colors[q][0] = c.r / 255.f, colors[q][1] = c.g / 255.f, colors[q][2] = c.b / 255.f;
      if (view->map) view->map(points[q]);
    }
    batch->add(normals, interpolated || per_cell ? colors : nullptr, points);
    view->ndrawn++;
  };
  // One triangle of the cell at `cell`: its points and the gradient at
  // them.
  auto emit_triangle = [&](const Point& cell, const double P[3][3], const double g[3][3],
                           const PixelColor& flat) {
    if (batch) return batch_triangle(cell, P, g, flat);
    // The triangle's colour becomes the current one while rendering; a
    // capture records colours per vertex only.
    if (per_cell && !capture) emit_color(flat);
    vertex_buffer_glBegin(GL_POLYGON);
    for (int q = 0; q < 3; q++) {
      glnormal3d(view, g[q][0], g[q][1], g[q][2]);
      if (interpolated) {
        double u = interpolate_linear(cell, cs.field, P[q][0], P[q][1], P[q][2]);
        if (capture)
          emit_color(colormap_color(cs.table, u, cs.min, cs.max));
        else
          glTexCoord1d(range > 0 ? std::clamp((u - cs.min) / range, 0., 1.) : 0);
      } else if (per_cell) {
        emit_color(flat);
      }
      glvertex3d(view, P[q][0], P[q][1], P[q][2]);
    }
    vertex_buffer_glEnd();
    view->ndrawn++;
  };
  auto cell_color = [&](const Point& cell) {
    return per_cell ? colormap_color(cs.table, cs.value(cell), cs.min, cs.max) : PixelColor{};
  };

  if (dense_surface) {
    if (batch) {
      // The arrays take the whole surface at once.
      const int64_t points = 3 * int64_t(full_tree_triangles()), piece = 3 * sizeof(float);
      vertex_buffer_reserve(VertexBuffer.normal, points * piece);
      vertex_buffer_reserve(VertexBuffer.position, points * piece);
      vertex_buffer_reserve(VertexBuffer.index, points * int64_t(sizeof(int)));
      if (interpolated || per_cell) vertex_buffer_reserve(VertexBuffer.color, points * piece);
    }
    // Remembers the cell of the previous triangle so that its colour is worked out once for a run
    // of triangles. Level -1 matches no cell, so the first triangle always computes it.
    Point last{};
    last.level = -1;
    PixelColor flat{};
    foreach_full_tree_triangle([&](const IsoTriangle& t) {
      if (t.cell.level != last.level || t.cell.i != last.i || t.cell.j != last.j ||
          t.cell.k != last.k) {
        last = t.cell;
        flat = cell_color(t.cell);
      }
      emit_triangle(t.cell, t.p, t.n, flat);
    });
  } else {
    const double p_v = p.v;
    // The mean of f over the 8 cells around each corner of the cell at p;
    // false when a corner or one of those cells is not allocated.
    auto corner_values = [&](const Point& p, double values[8]) {
      double b[27];
      if (dense.block(p, b)) {
        // No corner mean can be below the sum of eight copies of the
        // block's smallest value taken as the means are (rounding is
        // monotone), nor above that of the largest: when the first is at
        // least the iso value or the second below it, every corner falls
        // on one side and the cell gives no triangle. (Not when a value is
        // NaN.)
        double smallest = b[0], largest = b[0];
        bool nan = false;
        for (double w : b) {
          nan = nan || w != w;
          smallest = w < smallest ? w : smallest;
          largest = w > largest ? w : largest;
        }
        if (!nan) {
          double low = 0, high = 0;
          for (int k = 0; k < 8; k++) low += smallest, high += largest;
          // A mean equal to the iso value counts with those above it, which is why one test
          // includes equality and the other does not. Returning false skips the cell, just as a
          // missing neighbour does.
          if (low / 8 >= p_v || high / 8 < p_v) return false;
        }
        for (int k = 0; k < 8; k++) {
          double sum = 0;
          for (int di = 0; di <= 1; di++)
            for (int dj = 0; dj <= 1; dj++)
              for (int dk = 0; dk <= 1; dk++)
                sum += b[(corner[k][0] + di) * 9 + (corner[k][1] + dj) * 3 + corner[k][2] + dk];
          values[k] = sum / 8;
        }
        return true;
      }
      // A cell of the block missing: either a corner (no polygon) or a
      // cell that no vertex mean was taken over.
      Neighborhood block;
      fetch_neighborhood(p, block);
      // A corner belongs to the cell that has it at its low side, so the corner exists only if the
      // cell at that same offset does.
      for (int k = 0; k < 8; k++)
        if (!block.at(corner[k][0], corner[k][1], corner[k][2])) return false;
      for (int k = 0; k < 8; k++) {
        double sum = 0;
        for (int di = -1; di <= 0; di++)
          for (int dj = -1; dj <= 0; dj++)
            for (int dk = -1; dk <= 0; dk++) {
              const Cell* c = block.at(corner[k][0] + di, corner[k][1] + dj, corner[k][2] + dk);
              if (!c) return false;
              sum += value(c, f);
            }
        values[k] = sum / 8;
      }
      return true;
    };
    foreach_visible(view, [&](const VisitedCell& v) {
      double values[8];
      if (!corner_values(v.point, values)) return;
      double tri[5][3][3];
      // At most five triangles, with points in cell widths from the centre. They are turned into
      // domain positions below before anything is interpolated at them.
      int m = polygonize(values, tri, p.v);
      const PixelColor flat = cell_color(v.point);
      for (int t = 0; t < m; t++) {
        double P[3][3], g[3][3];
        for (int q = 0; q < 3; q++) {
          for (int a = 0; a < 3; a++)
            P[q][a] = (a == 0 ? v.x : a == 1 ? v.y : v.z) + tri[t][q][a] * v.delta;
          // The gradient at the point serves as the normal, which makes shading vary smoothly from
          // one triangle to the next.
          g[q][0] = interpolate_linear(v.point, n.x, P[q][0], P[q][1], P[q][2]);
          g[q][1] = interpolate_linear(v.point, n.y, P[q][0], P[q][1], P[q][2]);
          g[q][2] = interpolate_linear(v.point, n.z, P[q][0], P[q][1], P[q][2]);
        }
        emit_triangle(v.point, P, g, flat);
      }
    });
  }
  batch.reset();
  glDisable(GL_TEXTURE_1D);
  color_release(cs);
  // The contour and gradient fields are released only here, because each triangle drawn above may
  // still interpolate in them.
  if (f_new) delete_field(f);
  if (!dense_surface) {
    scalar list[4] = {n.x, n.y, n.z, {-1}};
    delete_fields(list);
  }
  return true;
}

bool vectors(const char*, double, const float*, float) {
  // Nothing is drawn, yet the result is true, so a caller that stops on failure carries on after
  // the message.
  fputs("vectors() is not implemented in 3D yet\n", stderr);
  fflush(stderr);
  return true;
}

bool labels(const char*, const float*, float) {
  // Takes the same arguments as a working form would, ignores them, and returns false after the
  // message.
  fputs("labels() is not implemented in 3D yet\n", stderr);
  fflush(stderr);
  return false;
}

#endif  // OCULEN_DIMENSION == 3

}  // namespace oc
