# Stand-in for the wiki's BibTeX filter: numbers the lines.
{ print NR ": " $0 }
