# Run by ctest after the tests (CTEST_CUSTOM_POST_TEST) with -v logfile=PATH,
# the log of the run (PATH.tmp while ctest still writes it): prints every
# skipped test with the reason it gave, so that the reason shows in the
# summary and not only with -V. A test skips either as a GoogleTest case
# ("[  SKIPPED ]", its reason on the line after "FILE:LINE: Skipped") or
# as a peer script whose last words are "test skipped".
BEGIN {
  file = logfile ".tmp"
  if ((getline line < file) <= 0) file = logfile
  close(file)
  while ((getline line < file) > 0) scan(line)
  if (n == 0) exit 0
  printf "\nSkipped tests and why:\n"
  for (i = 0; i < n; i++) printf "  %s: %s\n", order[i], why[order[i]] == "" ? "(no reason given)" : why[order[i]]
}

function scan(line) {
  if (line ~ /^[0-9]+\/[0-9]+ Test: /) {
    name = line
    sub(/^[0-9]+\/[0-9]+ Test: /, "", name)
    reason = ""
    skipped = 0
  } else if (line == "Output:") {
    output = 1
    after_mark = 0
  } else if (line == "<end of output>") {
    output = 0
    if (skipped && !(name in seen)) {
      seen[name] = 1
      order[n++] = name
      why[name] = reason
    }
  } else if (output) {
    if (after_mark && reason == "") reason = line
    after_mark = line ~ /: Skipped$/
    if (line ~ /^\[  SKIPPED \]/) skipped = 1
    if (line ~ /test skipped$/) {
      skipped = 1
      reason = line
    }
  }
}
