# Shared by scripts/setup, scripts/build and scripts/test: one line per step on the screen, the tools' whole
# output in a log file, and on a failure the log's path with the lines that tell why.

# log_open FILE: makes FILE's folder and empties FILE. Under sudo, the folders it makes and the
# file belong to the invoking user, so that the user's own build can go on writing there. When the
# folder cannot be made (a read-only tree), the log goes to a temporary file instead; the chosen
# path is in $log.
log_open() {
  log=$1
  local dir made=() p
  dir=$(dirname "$log")
  p=$dir
  while [[ ! -e "$p" ]]; do
    made+=("$p")
    p=$(dirname "$p")
  done
  if mkdir -p "$dir" 2>/dev/null && { : >"$log"; } 2>/dev/null; then
    if ((EUID == 0)) && [[ -n "${SUDO_UID:-}" ]]; then
      chown "$SUDO_UID:${SUDO_GID:-$SUDO_UID}" "${made[@]}" "$log" 2>/dev/null || true
    fi
  else
    log=$(mktemp "${TMPDIR:-/tmp}/gelmora-$(basename "$log" .log).XXXXXX.log")
  fi
}

# log_failure WHO WHAT [LINES]: says that WHAT failed, where the whole output is, and shows the
# log's last LINES lines (25).
log_failure() {
  local who=$1 what=$2 n=${3:-25}
  {
    echo "$who: $what failed; the whole output is in $log; its last lines:"
    tail -n "$n" "$log" | sed 's/^/  | /'
  } >&2
}

# free_disk_kib DIR: free space on DIR's disk; available_memory_kib: memory the kernel can still
# hand out; gib KIB: a size in GiB with one decimal.
free_disk_kib() { df -Pk "$1" | awk 'NR == 2 { print $4 }'; }
available_memory_kib() { awk '/^MemAvailable:/ { print $2 }' /proc/meminfo; }
gib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1048576 }'; }

# Whether progress may redraw one line (a terminal) or must print whole lines only.
on_terminal() { [[ -t 1 && "${TERM:-dumb}" != dumb ]]; }
