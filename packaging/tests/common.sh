# Shared by the install and Debian package tests: a tally of checks, and the
# check of what a consumer program prints against this host's own files.

passed=0
failed=0

# check DESCRIPTION COMMAND...: runs the command, counts and reports it.
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL: $what" >&2
  fi
}

# Prints the closing line and fails when any check failed.
finish() {
  echo "$1: $passed passed, $failed failed"
  ((failed == 0))
}

# The kernel's own figures: one more than the highest cpuN of /proc/stat,
# and MemTotal in bytes.
# The core count the library gives: one more than the highest core number
# below 128 among the cpuN lines (an offline core below it keeps its row).
host_cores() { awk '/^cpu[0-9]/ { n = substr($1, 4) + 1; if (n <= 128 && n > m) m = n } END { print m }' /proc/stat; }
host_memory() { awk '/^MemTotal:/ { printf "%.0f\n", $2 * 1024 }' /proc/meminfo; }

# consumer_agrees OUTPUT LIBDIR: the consumer loaded the library from LIBDIR
# and its figures are this host's.
consumer_agrees() {
  local out=$1 libdir=$2 lib cores mem snap
  lib=$(awk '$1 == "library" { print $2 }' <<<"$out")
  cores=$(awk '$1 == "cores" { print $2 }' <<<"$out")
  mem=$(awk '$1 == "memory_total" { print $2 }' <<<"$out")
  snap=$(sed -n 's/^snapshot //p' <<<"$out")
  [[ $(realpath "$lib") == "$(realpath "$libdir")"/libcorvane.so.* ]] ||
    { echo "loaded $lib, not from $libdir" >&2; return 1; }
  [[ $cores == "$(host_cores)" ]] || { echo "cores $cores, /proc/stat says $(host_cores)" >&2; return 1; }
  [[ $mem == "$(host_memory)" ]] || { echo "memory $mem, /proc/meminfo says $(host_memory)" >&2; return 1; }
  [[ $(jq -r '.cpu.core_count' <<<"$snap") == "$cores" ]] ||
    { echo "snapshot does not parse or disagrees: $snap" >&2; return 1; }
}

# ext_consumer_agrees LIBDIR COMMAND...: runs the companion's consumer,
# which must load libcorvane-ext from LIBDIR and print the load averages of
# /proc/loadavg as read just before or just after it (they move every 5 s).
ext_consumer_agrees() {
  local libdir=$1 before after out lib averages
  shift
  before=$(cut -d' ' -f1-3 /proc/loadavg)
  out=$("$@") || return 1
  after=$(cut -d' ' -f1-3 /proc/loadavg)
  lib=$(awk '$1 == "library" { print $2 }' <<<"$out")
  averages=$(sed -n 's/^loadavg //p' <<<"$out")
  [[ $(realpath "$lib") == "$(realpath "$libdir")"/libcorvane-ext.so.* ]] ||
    { echo "loaded $lib, not from $libdir" >&2; return 1; }
  [[ $averages == "$before" || $averages == "$after" ]] ||
    { echo "load $averages, /proc/loadavg says $before then $after" >&2; return 1; }
}

# The version of the project() call, as the build tree recorded it.
project_version() { sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"; }
