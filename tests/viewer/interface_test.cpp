/*
 * Reads back the parameter descriptors that the viewer's command writers print, and checks their
 * names, types, cardinalities and default values. text_of runs a writer into a buffer, and summary
 * turns the resulting text into one short line, checking the punctuation and defaults on the way.
 * The tests compare such lines with the expected parameter lists, walk the null-terminated table
 * of writers, and give a writer windows too small for its text. One descriptor is also compared
 * character by character, which pins down the layout that summary relies on.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config.h"
#include "viewer/interface.h"

namespace oc {
namespace {

// A writer returns the length of its whole text without the terminating null, even when the window
// cuts the text short. A length below 4096 therefore shows that the text is complete, and strlen
// must then agree with it.
std::string text_of(descriptor_writer w) {
  char buffer[4096];
  int n = w(buffer, sizeof buffer);
  EXPECT_LT(n, int(sizeof buffer));
  EXPECT_EQ(size_t(n), strlen(buffer));
  return buffer;
}

// The quoted word at or after `at`; `at` moves past its closing quote.
std::string quoted(const std::string& d, size_t& at) {
  size_t open = d.find('"', at);
  size_t close = d.find('"', open + 1);
  at = close + 1;
  return d.substr(open + 1, close - open - 1);
}

// The default values a fresh parameter table shows.
bool default_value(const std::string& v) {
  // The value still has its quotes here, so an empty string arrives as two quote characters.
  if (v == "\"\"" || v == "\"0\"" || v == "\"0.000000\"") return true;
  if (v.size() < 2 || v.front() != '[' || v.back() != ']') return false;
  // With a comma added, each zero takes exactly 9 characters: "[0.000000,0.000000]" becomes two
  // steps of 9. An empty list leaves a lone comma and is refused.
  std::string items = v.substr(1, v.size() - 2) + ",";
  for (size_t p = 0; p < items.size(); p += 9)
    if (items.compare(p, 9, "0.000000,") != 0) return false;
  return true;
}

// "name key:T:N key:T:N ..." read back from a descriptor.
std::string summary(const std::string& d) {
  // Searching backwards from position 0 can only match at the start, so this is a test of the
  // prefix.
  EXPECT_EQ(d.rfind("  \"", 0), 0u) << d;
  size_t at = 0;
  std::string s = quoted(d, at);
  EXPECT_EQ(d.compare(at, 4, " : {"), 0) << d;
  // The comma between entries comes before the newline, so this pattern finds the first entry as
  // well as the later ones.
  const std::string entry = "\n    \"";
  for (size_t p = d.find(entry, at); p != std::string::npos; p = d.find(entry, p + 1)) {
    // quoted moves q forward through the entry while p stays at its start, from where the loop
    // looks for the next one.
    size_t q = p;
    std::string key = quoted(d, q);
    const std::string type_tag = ": { \"type\": ", card_tag = ", \"cardinality\": ",
                      value_tag = ", \"value\": ";
    EXPECT_EQ(d.compare(q, type_tag.size(), type_tag), 0) << d;
    q += type_tag.size();
    std::string type = quoted(d, q);
    EXPECT_EQ(d.compare(q, card_tag.size(), card_tag), 0) << d;
    q += card_tag.size();
    // Cardinality is read as a single digit; a longer number would make the check of the value tag
    // fail.
    std::string cardinality = d.substr(q, 1);
    q += 1;
    EXPECT_EQ(d.compare(q, value_tag.size(), value_tag), 0) << d;
    q += value_tag.size();
    size_t end = d.find(" }", q);
    EXPECT_TRUE(default_value(d.substr(q, end - q))) << d.substr(q, end - q);
    s += " " + key + ":" + type + ":" + cardinality;
  }
  return s;
}

TEST(InterfaceTest, BoxDescriptorIsExact) {
  EXPECT_EQ(text_of(_box_json),
            "  \"box\" : {"
            "\n    \"notics\": { \"type\": \"pbool\", \"cardinality\": 1, \"value\": \"0\" }"
            ",\n    \"lc\": { \"type\": \"color\", \"cardinality\": 3, \"value\": "
            "[0.000000,0.000000,0.000000] }"
            ",\n    \"lw\": { \"type\": \"pfloat\", \"cardinality\": 1, \"value\": \"0.000000\" }"
            "\n  }");
}

TEST(InterfaceTest, EveryDescriptorListsItsParametersInOrder) {
  // The leading space lets this shared tail be appended directly to a command's own parameters.
  const std::string colours = " edges:pbool:1 larger:pdouble:1 filled:pint:1 color:pstring:1"
                              " min:pdouble:1 max:pdouble:1 spread:pdouble:1 linear:pbool:1"
                              " fc:color:3 lc:color:3 lw:pfloat:1";
  struct Case {
    descriptor_writer writer;
    std::string want;
  } cases[] = {
      {_view_json,
       "view tx:pfloat:1 ty:pfloat:1 fov:pfloat:1 quat:pfloat:4 sx:pfloat:1 sy:pfloat:1 "
       "sz:pfloat:1 width:punsigned:1 height:punsigned:1 samples:punsigned:1 bg:pfloat:3 "
       "theta:pfloat:1 phi:pfloat:1 psi:pfloat:1 relative:pbool:1 tz:pfloat:1 near:pfloat:1 "
       "far:pfloat:1 res:pfloat:1 camera:pstring:1 cache:pint:1 p1x:pfloat:1 p1y:pfloat:1 "
       "p2x:pfloat:1 p2y:pfloat:1"},
      {_begin_translate_json, "begin_translate x:pfloat:1 y:pfloat:1 z:pfloat:1"},
      {_begin_mirror_json, "begin_mirror n:pdouble:3 alpha:pdouble:1"},
      {_draw_vof_json, "draw_vof c:pstring:1 s:pstring:1" + colours},
      {_isoline_json, "isoline phi:pstring:1 val:pdouble:1 n:pint:1" + colours},
      {_cells_json, "cells n:pdouble:3 alpha:pdouble:1 lc:color:3 lw:pfloat:1"},
      {_vectors_json, "vectors u:pstring:1 scale:pdouble:1 lc:color:3 lw:pfloat:1"},
      {_squares_json,
       "squares color:pstring:1 z:pstring:1 min:pdouble:1 max:pdouble:1 spread:pdouble:1 "
       "linear:pbool:1 fc:color:3 lc:color:3 n:pdouble:3 alpha:pdouble:1"},
      {_box_json, "box notics:pbool:1 lc:color:3 lw:pfloat:1"},
      {_isosurface_json,
       "isosurface f:pstring:1 v:pdouble:1 color:pstring:1 min:pdouble:1 max:pdouble:1 "
       "spread:pdouble:1 linear:pbool:1 fc:color:3 lc:color:3 lw:pfloat:1"},
      {_travelling_json,
       "travelling start:pdouble:1 end:pdouble:1 tx:pfloat:1 ty:pfloat:1 quat:pfloat:4 "
       "fov:pfloat:1"},
      {_draw_string_json, "draw_string str:pstring:1 pos:pint:1 size:pfloat:1 lc:color:3 lw:pfloat:1"},
      {_labels_json, "labels f:pstring:1 lc:color:3 lw:pfloat:1"},
  };
  for (const Case& c : cases) {
    std::string d = text_of(c.writer);
    EXPECT_EQ(summary(d), c.want);
    // summary stops after the last entry, so the closing brace needs its own check.
    EXPECT_EQ(d.substr(d.size() - 4), "\n  }");
  }
}

TEST(InterfaceTest, TableOffersTheBuildsDrawingCommands) {
  std::string names;
  for (const descriptor_writer* w = oculen_interface; *w; w++) {
    std::string d = text_of(*w);
    // The text starts with two spaces and a quote, so the name begins at index 3; for box the
    // closing quote is at 6 and three characters are taken.
    names += (names.empty() ? "" : " ") + d.substr(3, d.find('"', 3) - 3);
  }
  EXPECT_EQ(names, dimension == 3 ? "draw_vof squares cells box isosurface"
                                  : "draw_vof squares cells box isoline labels vectors");
}

TEST(InterfaceTest, SmallWindowIsNeverOverrun) {
  char full[4096];
  const int n = _view_json(full, sizeof full);
  // A window of n bytes is one too small, because the terminating null needs a place too.
  for (int size : {0, 1, 10, 100, n}) {
    char buffer[4200];
    memset(buffer, 'X', sizeof buffer);
    EXPECT_EQ(_view_json(buffer, size), n);
    // Everything from the window's end on must keep its fill; with size 0 that is the whole
    // buffer.
    for (int k = size; k < int(sizeof buffer); k++) ASSERT_EQ(buffer[k], 'X') << size;
    if (size > 0) {
      // The last byte of the window holds the null: size 10 keeps 9 characters of the text, and
      // size 1 gives an empty string.
      EXPECT_EQ(std::string(buffer), std::string(full, size_t(size - 1)));
    }
  }
}

}  // namespace
}  // namespace oc
