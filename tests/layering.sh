#!/usr/bin/env bash
# The floors of src/, each built only on the ones below it:
#   platform <- model <- textio <- eval <- main.cpp
#                               <- tables (the table classes, beside eval)
# Fails, naming the line, where a file includes a header of a floor above
# its own or of the floor beside it (CMake links each floor's library only
# to the one below).
# usage: layering.sh SRC_DIR
set -u
src=${1:-src}
rank() { case $1 in platform) echo 0 ;; model) echo 1 ;; textio) echo 2 ;; eval | tables) echo 3 ;; *) echo 9 ;; esac; }
bad=0
for floor in platform model textio eval tables; do
  own=$(rank "$floor")
  while IFS= read -r hit; do
    file=${hit%%:*}
    included=$(printf '%s' "$hit" | sed -n 's/.*#include "\([a-z_]*\)\/.*/\1/p')
    [ -n "$included" ] || continue
    if [ "$(rank "$included")" -gt "$own" ] || { [ "$(rank "$included")" -eq "$own" ] && [ "$included" != "$floor" ]; }; then
      echo "FAIL $hit: $floor includes $included, a floor above or beside it"
      bad=1
    fi
  done < <(grep -rn '#include "' "$src/$floor")
done
[ "$bad" -eq 0 ] && echo "layering: every include runs downward"
exit "$bad"
