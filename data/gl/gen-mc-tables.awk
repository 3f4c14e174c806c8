# Turns marching-cubes-tables.txt into the C++ edge and triangle tables.
# Usage: awk -f data/gl/gen-mc-tables.awk data/gl/marching-cubes-tables.txt > src/gl/polygonize_tables.cpp
/^#/ { next }
NF >= 2 {
  mask[$1] = $2
  row = ""
  for (k = 3; k <= NF; k++) row = row $k ", "
  for (k = NF - 2; k < 16; k++) row = row "-1" (k < 15 ? ", " : "")
  tri[$1] = row
  n++
}
END {
  if (n != 256) { print "expected 256 rows, got " n > "/dev/stderr"; exit 1 }
  print "// Generated from data/gl/marching-cubes-tables.txt by data/gl/gen-mc-tables.awk; do not edit."
  print "#include \"gl/polygonize.h\""
  print ""
  print "namespace oc {"
  print ""
  print "const int edgeTable[256] = {"
  for (i = 0; i < 256; i++) printf "%s%s%s", (i % 8 ? " " : "    "), mask[i], (i < 255 ? "," : "") (i % 8 == 7 ? "\n" : "")
  print "};"
  print ""
  print "const int triTable[256][16] = {"
  for (i = 0; i < 256; i++) printf "    {%s},\n", tri[i]
  print "};"
  print ""
  print "}  // namespace oc"
}
