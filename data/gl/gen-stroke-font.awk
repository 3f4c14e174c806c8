# Turns stroke-mono-roman.txt into the C++ table of the built-in stroke font.
# Usage: awk -f data/gl/gen-stroke-font.awk data/gl/stroke-mono-roman.txt > src/gl/og_stroke_mono_roman.cpp
# The comment lines at the top of the data (its origin and its licence, which
# must travel with every copy) open the generated source; those that describe
# the text format ("Font:", "Format:") are left out.
function lit(v) { return (index(v, ".") || index(v, "e")) ? v "f" : v ".0f" }
function flush_glyph(   s) {
  if (code < 0) return
  printf "const StrokeLineStrip ch%d_strips[] = {", code
  if (nstrips == 0) printf "{0, nullptr}"
  for (s = 0; s < nstrips; s++) printf "%s{%d, ch%d_s%d}", (s ? ", " : ""), npts[s], code, s
  printf "};\n"
  printf "const StrokeCharacter ch%d = {%s, %d, ch%d_strips};\n\n", code, lit(advance), nstrips, code
  have[code] = 1
}
/^#/ {
  if (started || $0 ~ /^# (Font|Format):/) next
  sub(/^# ?/, "")
  # Empty lines are kept only between text.
  if ($0 == "") blank++
  else {
    for (; blank > 0; blank--) print "//"
    print "// " $0
  }
  next
}
!started { preamble() }
$1 == "font" { name = $2; count = $3; height = $4; next }
$1 == "glyph" {
  flush_glyph()
  code = $2; advance = $3; nstrips = 0; next
}
$1 == "strip" {
  n = $2
  printf "const StrokePoint ch%d_s%d[] = {", code, nstrips
  for (k = 0; k < n; k++) printf "%s{%s, %s}", (k ? ", " : ""), lit($(3 + 2 * k)), lit($(4 + 2 * k))
  printf "};\n"
  npts[nstrips++] = n
  next
}
function preamble() {
  started = 1
  print ""
  print "// Generated from data/gl/stroke-mono-roman.txt by data/gl/gen-stroke-font.awk; do not edit."
  print "#include \"gl/og_stroke_mono_roman.h\""
  print ""
  print "namespace oc {"
  print "namespace {"
  print ""
}
BEGIN { code = -1 }
END {
  flush_glyph()
  print "const StrokeCharacter* const chars[] = {"
  for (c = 0; c < count; c++) printf "    %s,\n", (c in have) ? "&ch" c : "nullptr"
  print "};"
  print ""
  print "}  // namespace"
  print ""
  printf "const StrokeFont ogStrokeMonoRoman = {\"%s\", %d, %s, chars};\n", name, count, lit(height)
  print ""
  print "}  // namespace oc"
}
