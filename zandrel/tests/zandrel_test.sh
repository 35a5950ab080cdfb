#!/usr/bin/env bash
# zandrel loads and unloads tamseld in private mount and network namespaces (tmpfs on /run), and
# refuses every daemon but its own sibling.
# usage: zandrel_test.sh <zandrel> <tamseld> <tamselstat> <tamsel-kctl-hold> <tamsel-no-pidfd>
set -u
if [[ $(id -u) -ne 0 ]]; then
  echo "[  SKIPPED ] zandrel_test needs root: namespaces, tmpfs, set-user-id files"
  exit 0
fi
if [[ -z "${ZANDREL_TEST_IN_NS:-}" ]]; then
  exec env ZANDREL_TEST_IN_NS=1 unshare --mount --net --propagation private "$0" "$@"
fi

mount -t tmpfs -o mode=755 tmpfs /run || { echo "cannot mount tmpfs on /run"; exit 1; }
unset TAMSEL_RUN_DIR
# The install folder and every folder above it must be root-owned: /tmp (1777) would be refused.
D=$(mktemp -d /run/zandrel-test.XXXXXX)
E=$(mktemp -d /tmp/zandrel-other.XXXXXX)
chmod 755 "$D" "$E"
cp "$1" "$D/zandrel"; cp "$2" "$D/tamseld"; cp "$3" "$D/tamselstat"; cp "$4" "$D/hold"
cp "$5" "$D/no-pidfd"
chmod 755 "$D"/*
RUN=/run/tamsel
NAME=cn.pelmoor.tamsel
failures=0
holders=()
V1_TOPS=()

cleanup() {
  for p in "${holders[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  "$D/zandrel" unload >/dev/null 2>&1
  if [[ -f $RUN/tamseld.pid ]]; then kill -9 "$(cat $RUN/tamseld.pid)" 2>/dev/null; fi
  # The caller's cgroup of the test, and the daemon's if no other load uses it now (and one a
  # faulty loader made in the test's groups).
  if [[ -n ${CG:-} ]]; then
    echo 0 >"$CG/cgroup.freeze" 2>/dev/null
    rmdir "$CG/tamseld" "$CG" ${R:+"$R/tamseld" "$R"} "$CGP" "$cg_root/tamseld" 2>/dev/null
  fi
  [[ -n ${V1:-} ]] && rmdir "$V1" "$V1P" 2>/dev/null
  if [[ -n ${NR:-} ]] && mountpoint -q "$NR"; then
    python3 "$E/long_chain.py" remove "$NR/${CGP##*/}/caller" 2>/dev/null
    rmdir "$NR/${CGP##*/}/caller" "$NR/${CGP##*/}" "$NR/tamseld" 2>/dev/null
    umount "$NR"
  fi
  for top in "${V1_TOPS[@]}"; do rmdir "$top" 2>/dev/null; done
  if [[ -n ${FZ:-} ]]; then
    echo THAWED >"$FZ/freezer.state" 2>/dev/null
    rmdir "$FZ" "$FZP" 2>/dev/null
  fi
  rm -rf "$D" "$E"
}
trap cleanup EXIT

check() {  # check <what> <command...>: the command must succeed
  local what=$1; shift
  local t0=$SECONDS
  if "$@"; then echo "ok   $what ($((SECONDS - t0)) s)"; else echo "FAIL $what ($((SECONDS - t0)) s)"; failures=$((failures + 1)); fi
}

stat_line() { "$D/tamselstat" -l -b $NAME; }
hold() {  # hold <outfile> [setpriv args...]: a client holding the control in the background
  local out=$1; shift
  "$@" "$D/hold" >"$out" 2>&1 &
  holders+=($!)
  for _ in $(seq 300); do [[ -s $out ]] && break; sleep 0.1; done
}
unload_until_done() {
  local rc
  for _ in $(seq 300); do "$D/zandrel" unload 2>/dev/null; rc=$?; [[ $rc -eq 0 ]] && return 0; sleep 0.1; done
  return $rc
}
eventually() {  # eventually <command...>: succeeds within 30 s
  for _ in $(seq 600); do "$@" && return 0; sleep 0.05; done
  return 1
}
empty_dir() { [[ -z $(ls -A "$1" 2>/dev/null) ]]; }
# A process's state and what follows it in /proc/<pid>/stat (its start time is the 20th word),
# from one read: the state and start time are then of one process, whatever the pid names later.
proc_stat() { local s; s=$(cat "/proc/$1/stat" 2>/dev/null) && [[ -n $s ]] && echo "${s##*) }"; }
started() { local f; f=($(proc_stat "$1")) && echo "${f[19]}"; }
# gone <pid> [<start time>]: ended. No such process; one that has exited and waits for its reaper
# (init here) or is being reaped; or, given the start time read while it ran, another process
# that has since taken the pid (the machine may hand out every pid between two checks).
gone() {
  local f
  f=($(proc_stat "$1")) || return 0
  [[ ${f[0]} == [ZX] || (-n ${2:-} && ${f[19]} != "$2") ]]
}
# The daemon the pid file names, read while it runs: pid and pid_start.
daemon_pid() { pid=$(cat $RUN/tamseld.pid); pid_start=$(started "$pid"); }

# Load, list, refuse unload while held, unload after the client left.
check "load answers 0" "$D/zandrel" load "$D/tamseld"
check "tamselstat lists the filter" test "$(stat_line)" = "$NAME (1.0.0d1)"
check "load again while running answers 0" "$D/zandrel" load "$D/tamseld"
daemon_pid
hold "$E/hold1.out"
check "a client attaches" grep -qx attached "$E/hold1.out"
# Root's unload has the last word: the client's session ends (as at the daemon's end), then the
# daemon.
check "root's unload while a client is attached answers 0" "$D/zandrel" unload
check "the client saw its session end" eventually grep -qx ended "$E/hold1.out"
wait "${holders[-1]}" 2>/dev/null
check "tamselstat silent" test -z "$(stat_line)"
check "run folder empty" empty_dir $RUN
check "daemon gone" gone "$pid" "$pid_start"
check "unload when not running answers 0" "$D/zandrel" unload

# The daemon reports its control answering on a pipe the loader passes; nothing else of it stays.
check "load answers 0 again" "$D/zandrel" load "$D/tamseld"
daemon_pid
check "the control answers once load returned" test "$(stat_line)" = "$NAME (1.0.0d1)"
check "no pipe left open in the daemon" bash -c "! ls -l /proc/$pid/fd | grep -q 'pipe:'"
# On a kernel without pidfd_open the exit is still waited for.
check "unload without pidfd_open answers 0" "$D/no-pidfd" "$D/zandrel" unload
check "daemon gone after that unload" gone "$pid" "$pid_start"
check "run folder empty after that unload" empty_dir $RUN
check "load without pidfd_open answers 0" "$D/no-pidfd" "$D/zandrel" load "$D/tamseld"
check "the control answers after that load" test "$(stat_line)" = "$NAME (1.0.0d1)"
check "unload after that load answers 0" "$D/zandrel" unload

# The daemon's start-up check of sock_diag needs a port on the loopback address, not an ephemeral
# one: a user who holds every ephemeral port (two here, the range narrowed in this namespace)
# keeps no load out.
ports_held_case() {
  local range rc
  range=$(cat /proc/sys/net/ipv4/ip_local_port_range)
  echo "40000 40001" >/proc/sys/net/ipv4/ip_local_port_range
  : >"$E/ports.out"
  # The system's python: a root-only one on PATH (a version manager's shim) would be refused.
  setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 -c 'import signal, socket
held = []
for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
    for port in (40000, 40001):
        s = socket.socket(socket.AF_INET, kind); s.bind(("0.0.0.0", port))
        if kind == socket.SOCK_STREAM: s.listen(1)
        held.append(s)
print("held", flush=True); signal.pause()' >"$E/ports.out" 2>&1 &
  holders+=($!)
  eventually grep -qx held "$E/ports.out"
  # Taken indeed: the kernel has no port left to choose.
  python3 -c 'import errno, socket
for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
    try:
        socket.socket(socket.AF_INET, kind).bind(("0.0.0.0", 0)); raise SystemExit(1)
    except OSError as e:
        if e.errno != errno.EADDRINUSE: raise' || { echo "  the range is not held: $(cat "$E/ports.out")"; rc=1; }
  if [[ -z ${rc:-} ]]; then
    "$D/zandrel" load "$D/tamseld" 2>"$E/ports.err"; rc=$?
    [[ $rc -eq 0 ]] || echo "  load answered $rc: $(cat "$E/ports.err")"
    "$D/zandrel" unload 2>/dev/null || rc=1
  fi
  kill "${holders[-1]}"; wait "${holders[-1]}" 2>/dev/null
  echo "$range" >/proc/sys/net/ipv4/ip_local_port_range
  return "$rc"
}
check "load with every ephemeral port held by a user answers 0" ports_held_case

# A daemon that does not start tells the loader why (its queues and device held here by one that
# runs from another folder), and the loader says it.
reason_case() {
  local rc
  mkdir -p "$E/other-run"
  TAMSEL_RUN_DIR="$E/other-run" "$D/tamseld" --foreground >"$E/other.out" 2>&1 &
  holders+=($!)
  eventually test -e "$E/other-run/tamseld.pid"
  "$D/zandrel" load "$D/tamseld" 2>"$E/reason.err"; rc=$?
  kill "${holders[-1]}"; wait "${holders[-1]}" 2>/dev/null
  if [[ $rc -ne 1 ]] ||
    ! grep -q "^zandrel: tamseld did not start: tamseld creating the injection device failed: .*start failed: Device or resource busy$" "$E/reason.err"; then
    echo "  load answered $rc: $(cat "$E/reason.err")"
    return 1
  fi
  test -z "$(stat_line)" && empty_dir $RUN
}
check "a daemon that does not start gives the loader its reason" reason_case

# Only the sibling tamseld, a plain root-owned file that nobody else may write.
cp "$D/tamseld" "$E/tamseld"
ln -s "$D/tamseld" "$E/link"
refused() { ! "$D/zandrel" load "$1" 2>/dev/null && test -z "$(stat_line)"; }
check "copy elsewhere refused" refused "$E/tamseld"
check "symbolic link refused" refused "$E/link"
chmod g+w "$D/tamseld"
check "group-writable tamseld refused" refused "$D/tamseld"
chmod g-w "$D/tamseld"
chown nobody "$D/tamseld"
check "tamseld not owned by root refused" refused "$D/tamseld"
chown root "$D/tamseld"
bad_arguments() {
  local args
  for args in "load" "frob" "load --if-mine" "unload --if-mine extra" "unload --other" \
    "--if-mine unload" "flushdns1 --if-mine"; do
    "$D/zandrel" $args 2>/dev/null && { echo "  zandrel $args answered 0"; return 1; }
  done
  test -z "$(stat_line)"
}
check "bad arguments refused" bad_arguments

# Set-user-id as nobody: the caller's environment stays behind, the control belongs to nobody.
chmod 4755 "$D/zandrel"
# The argument is compared as text with the sibling's path before anything is looked up: every
# refusal reads the same, so a caller learns nothing of folders it cannot read.
H=$E/hidden
mkdir -m 700 "$H"
: >"$H/exists"
arg_refused() {  # arg_refused <argument>: the one refusal, for a caller that is not root
  local out rc
  out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$D/zandrel" load "$1" 2>&1); rc=$?
  if [[ $rc -ne 1 ]] || ! grep -qxF "zandrel: $1: not the tamseld beside zandrel" <<<"$out" ||
    [[ $(grep -cF "$1" <<<"$out") -ne 1 || -n "$(stat_line)" ]]; then
    echo "  answered $rc: $out"; return 1
  fi
}
for arg in "$H/exists" "$H/missing" "$H/missing/deeper" "$D/../${D##*/}/tamseld" "$E/link" \
  "$E/tamseld" tamseld; do
  check "load '$arg': the one refusal" arg_refused "$arg"
done
check "load of the sibling spelt with // and . answers 0" \
  setpriv --reuid=65534 --regid=65534 --clear-groups "$D/zandrel" load "$D//./tamseld"
check "unload after that answers 0" setpriv --reuid=65534 --regid=65534 --clear-groups \
  "$D/zandrel" unload
MARK="$E/inherited-marker"
: >"$MARK"
# Every limit the caller lowers, by /proc/<pid>/limits row: ulimit option, the caller's value, the
# daemon's own value. Without CAP_SYS_RESOURCE (some containers) no hard limit can be raised: the
# caller then lowers only its soft limits, and the daemon's may reach no further than the hard ones.
LIMITS=(
  "Max cpu time|t|7|unlimited"
  "Max file size|f|12345|unlimited"
  "Max data size|d|4000000|unlimited"
  "Max stack size|s|4096|8388608"
  "Max core file size|c|1|0"
  "Max resident set|m|100000|unlimited"
  "Max processes|u|500|unlimited"
  "Max open files|n|64|65536"
  "Max locked memory|l|32|unlimited"
  "Max address space|v|8000000|unlimited"
  "Max file locks|x|100|unlimited"
  "Max pending signals|i|100|unlimited"
  "Max msgqueue size|q|1000|unlimited"
  "Max realtime timeout|R|1000000|unlimited"
)
has_sys_resource() { (( 0x$(awk '/^CapEff:/ {print $2}' /proc/self/status) >> 24 & 1 )); }
limit_row() {  # limit_row <pid> <row name>: "<soft> <hard>"
  awk -v name="$2" 'index($0, name " ") == 1 {
    print substr($0, 27, 21) substr($0, 48, 21) }' "/proc/$1/limits" | tr -s ' ' | sed 's/ $//'
}
lower=""
has_sys_resource || lower="-S"
caller_limits=""
for row in "${LIMITS[@]}"; do
  IFS='|' read -r _ opt value _ <<<"$row"
  caller_limits+="ulimit $lower -$opt $value; "
done
check "setuid load as nobody answers 0" setpriv --reuid=nobody --regid=nogroup --groups=1234,1235 \
  --inh-caps=-all bash -c "exec 7<'$MARK'; cd '$E'; $caller_limits trap '' USR1 CHLD;
    echo 1000 >/proc/self/oom_score_adj;
    exec nice -n 15 chrt -i 0 taskset -c 0 ionice -c 3 \
      env TAMSEL_RUN_DIR='$E/elsewhere' LEAKME=secret '$D/zandrel' load '$D/tamseld'"
check "run folder from the caller ignored" test -S $RUN/$NAME.sock -a ! -e "$E/elsewhere"
daemon_pid
check "no caller variable reaches the daemon" \
  bash -c "! tr '\0' '\n' </proc/$pid/environ | grep -qE '^(LEAKME|TAMSEL_RUN_DIR)='"
check "no descriptor of the caller reaches the daemon" \
  bash -c "! ls -l /proc/$pid/fd | grep -q inherited-marker"
check "no supplementary group reaches the daemon" \
  bash -c "grep -E '^Groups:' /proc/$pid/status | grep -qE '^Groups:[[:space:]]*$'"
check "the daemon runs in /" test "$(readlink /proc/$pid/cwd)" = /
for row in "${LIMITS[@]}"; do
  IFS='|' read -r name _ _ own <<<"$row"
  want=$own
  if ! has_sys_resource; then
    read -r _ shell_hard <<<"$(limit_row $$ "$name")"
    if [[ $shell_hard != unlimited && ($own == unlimited || $own -gt $shell_hard) ]]; then
      want=$shell_hard
    fi
  fi
  check "the daemon's own limit: $name $want" test "$(limit_row "$pid" "$name")" = "$want $want"
done
check "the daemon's nice value and scheduler are its own" test "$(ps -o ni=,cls= -p "$pid" | xargs)" = "0 TS"
check "the daemon's OOM score adjustment is its own" test "$(cat /proc/$pid/oom_score_adj)" = 0
# Every CPU the kernel lets a process have, whatever this script itself was pinned to.
every_cpu=$(taskset -c "0-$(($(getconf _NPROCESSORS_CONF) - 1))" grep Cpus_allowed_list /proc/self/status)
check "the daemon's CPUs are its own" test "$(grep Cpus_allowed_list /proc/$pid/status)" = \
  "$every_cpu"
check "the daemon's I/O priority is its own" bash -c "ionice -p $pid | grep -q '^none'"
# Nothing ignored, and neither SIGHUP nor SIGQUIT blocked: the load holds the terminal's
# interrupts, the daemon must not start with them held (it blocks SIGINT and SIGTERM itself).
check "the daemon's signals are at their defaults" bash -c "grep -qE '^SigIgn:[[:space:]]*0{16}$' \
  /proc/$pid/status && (( (0x\$(awk '/^SigBlk:/ {print \$2}' /proc/$pid/status) & 0x5) == 0 ))"
check "unload by the caller answers 0" setpriv --reuid=nobody --regid=nogroup --clear-groups \
  "$D/zandrel" unload
check "daemon gone after the caller's unload" gone "$pid" "$pid_start"
# A caller that closed its standard descriptors: what the loader opens must not take their place.
check "setuid load with closed standard descriptors answers 0" setpriv --reuid=nobody \
  --regid=nogroup --clear-groups bash -c "exec '$D/zandrel' load '$D/tamseld' <&- >&- 2>&-"
daemon_pid
check "the control answers after that load" test "$(stat_line)" = "$NAME (1.0.0d1)"
hold "$E/hold4.out" setpriv --reuid=nobody --regid=nogroup --clear-groups
check "the caller's uid attaches" grep -qx attached "$E/hold4.out"
# While the caller's client is attached: another uid's load and unload, and root's load, are
# refused (root is told whose filter it is); the caller's own unload answers "in use".
refused_with() {  # refused_with <message> <command...>: exit 1 and the message on stderr
  local message=$1; shift
  "$@" 2>"$E/refused.err"; local rc=$?
  [[ $rc -eq 1 ]] && grep -q "$message" "$E/refused.err" || {
    echo "  answered $rc: $(cat "$E/refused.err")"; return 1; }
}
check "load by another uid is refused" refused_with "owned by another user" \
  setpriv --reuid=1234 --regid=1234 --clear-groups "$D/zandrel" load "$D/tamseld"
check "unload by another uid is refused" refused_with "owned by another user" \
  setpriv --reuid=1234 --regid=1234 --clear-groups "$D/zandrel" unload
check "root's load over the user's filter is refused, naming the uid" \
  refused_with "serves uid 65534" "$D/zandrel" load "$D/tamseld"
check "the user's unload of its own filter in use is refused" refused_with "in use" \
  setpriv --reuid=nobody --regid=nogroup --clear-groups "$D/zandrel" unload
check "daemon still runs after the refusals" kill -0 "$pid"
check "the caller's client is still attached" bash -c "! grep -q ended '$E/hold4.out'"
check "control socket owned by the caller" test "$(stat -c %U:%a $RUN/$NAME.sock)" = "nobody:600"
hold "$E/hold2.out" setpriv --reuid=1234 --regid=1234 --clear-groups
check "another uid cannot reach the socket" grep -qx "error 13" "$E/hold2.out"
chmod 666 $RUN/$NAME.sock
hold "$E/hold3.out" setpriv --reuid=1234 --regid=1234 --clear-groups
check "another uid's peer gets EACCES from the daemon" grep -qx "error 13" "$E/hold3.out"
chmod 600 $RUN/$NAME.sock
check "root's unload with the user's client attached answers 0" "$D/zandrel" unload
check "the daemon ends" gone "$pid" "$pid_start"
check "the user's client saw its session end" eventually grep -qx ended "$E/hold4.out"
check "run folder empty at the end" empty_dir $RUN

as_uid() { local u=$1; shift; setpriv --reuid="$u" --regid="$u" --clear-groups "$@"; }
# The tamseld processes of this test (others may run on the machine beside it).
our_daemons() {
  local p n=0
  for p in $(pgrep -x tamseld); do [[ $(readlink "/proc/$p/exe") == "$D/tamseld" ]] && n=$((n + 1)); done
  echo $n
}

# A filter whose app ended (no client) would keep every other user from loading: another user's
# load replaces it once no client has used it for a few seconds, never while one is attached.
admin() { python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET); s.connect(sys.argv[1])
s.send(sys.argv[2].encode()); print(s.recv(256).decode())' "$RUN/$NAME.admin" "$1"; }
unused_for_a_while() {  # unused_for_a_while [ms]: no client for that long (4000), 60 s at most
  for _ in $(seq 1200); do (($(admin idle) >= ${1:-4000})) && return 0; sleep 0.05; done; return 1
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# 1234's load until it is no longer refused as "owned by another user" (60 s at most); its status.
load_until_replaced() {
  local rc
  for _ in $(seq 600); do
    as_uid 1234 "$D/zandrel" load "$D/tamseld" 2>"$E/replace.err"; rc=$?
    [[ $rc -eq 0 ]] && return 0
    grep -q "owned by another user" "$E/replace.err" || { echo "  $(cat "$E/replace.err")"; return 1; }
    sleep 0.1
  done
  return "$rc"
}
replaced_by_1234() {  # replaced_by_1234 <pid> <start time>: 1234's filter alone runs, that one ended
  if [[ $(stat -c %u $RUN/$NAME.sock) != 1234 || $(our_daemons) -ne 1 ]] || ! gone "$1" "$2"; then
    echo "  socket of $(stat -c %u $RUN/$NAME.sock), $(our_daemons) filter(s), the first one" \
      "$(gone "$1" "$2" && echo gone || echo "still there: $(proc_stat "$1")")"
    return 1
  fi
}
replace_case() {
  local a_pid a_start
  as_uid 65534 "$D/zandrel" load "$D/tamseld" || { echo "  65534's load failed"; return 1; }
  daemon_pid; a_pid=$pid a_start=$pid_start
  # Unused long enough; then 65534's app attaches: the attached client is what keeps it.
  unused_for_a_while || { echo "  idle answers $(admin idle)"; return 1; }
  hold "$E/hold-a.out" setpriv --reuid=65534 --regid=65534 --clear-groups
  grep -qx attached "$E/hold-a.out" || { echo "  65534's client: $(cat "$E/hold-a.out")"; return 1; }
  refused_with "owned by another user" as_uid 1234 "$D/zandrel" load "$D/tamseld" || return 1
  kill "${holders[-1]}"; wait "${holders[-1]}" 2>/dev/null
  # Its app ended: a later load of 1234's replaces the filter (refused only until it is unused).
  load_until_replaced || { echo "  1234's load answered $?"; return 1; }
  replaced_by_1234 "$a_pid" "$a_start" || return 1
  hold "$E/hold-b.out" setpriv --reuid=1234 --regid=1234 --clear-groups
  grep -qx attached "$E/hold-b.out" || { echo "  1234's client: $(cat "$E/hold-b.out")"; return 1; }
  kill "${holders[-1]}"; wait "${holders[-1]}" 2>/dev/null
  return 0
}
# The owner's own load answered 0 counts as use (its client is about to attach): another user's
# load right after it is refused, and replaces the filter only once it has gone unused for the
# whole wait again, counted from that load. A round whose second load came late (a loaded
# machine) proves nothing and is run again.
load_is_use_case() {
  local a_pid a_start rc t0 t1 round
  for round in 1 2 3; do
    as_uid 65534 "$D/zandrel" load "$D/tamseld" || { echo "  65534's load failed"; return 1; }
    daemon_pid; a_pid=$pid a_start=$pid_start
    unused_for_a_while || { echo "  idle answers $(admin idle)"; return 1; }
    as_uid 65534 "$D/zandrel" load "$D/tamseld" || { echo "  the owner's load again failed"; return 1; }
    t0=$(now_ms)
    as_uid 1234 "$D/zandrel" load "$D/tamseld" 2>"$E/use.err"; rc=$?
    t1=$(now_ms)
    if [[ $rc -eq 0 ]]; then
      ((t1 - t0 >= 2500)) && { as_uid 1234 "$D/zandrel" unload; continue; }
      echo "  replaced $((t1 - t0)) ms after the owner's load"; return 1
    fi
    grep -q "owned by another user" "$E/use.err" || { echo "  1234's load: $(cat "$E/use.err")"; return 1; }
    gone "$a_pid" "$a_start" && { echo "  the owner's filter ended"; return 1; }
    load_until_replaced || { echo "  1234's load answered $?"; return 1; }
    t1=$(now_ms)
    ((t1 - t0 >= 3000)) || { echo "  replaced $((t1 - t0)) ms after the owner's load"; return 1; }
    replaced_by_1234 "$a_pid" "$a_start"
    return
  done
  echo "  no round had the second load within 2.5 s"; return 1
}
# Rows "what|function [arguments]", each checked; whatever a row left, the next starts with no
# filter.
check_rows() {
  local row what fn
  for row in "$@"; do
    IFS='|' read -r what fn <<<"$row"
    check "$what" $fn
    unload_until_done >/dev/null 2>&1
    empty_dir $RUN || { echo "  left in the run folder: $(ls -A $RUN)"; failures=$((failures + 1)); }
  done
}
check_rows "another user's load replaces a filter no client uses, never one in use|replace_case" \
  "the owner's load answered 0 counts as use: a replacement waits for another 3 s unused|load_is_use_case"

# The app's unload ("--if-mine") stops only a filter that serves its caller, root's app too (root's
# plain unload stays the administrator's last word): another uid's filter stays whether used or
# not. Decided under the loader's lock, so another user's load that came first (and replaced
# root's unused filter) is never undone by root's app on its way out.
if_mine_case() {
  local u_pid u_start
  as_uid 65534 "$D/zandrel" load "$D/tamseld" || { echo "  65534's load failed"; return 1; }
  daemon_pid; u_pid=$pid u_start=$pid_start
  refused_with "serves uid 65534, not the caller" "$D/zandrel" unload --if-mine || return 1
  if gone "$u_pid" "$u_start" || [[ "$(stat_line)" != "$NAME (1.0.0d1)" ||
    $(stat -c %u $RUN/$NAME.sock) != 65534 ]]; then
    echo "  after root's refused unload: '$(stat_line)', socket of $(stat -c %u $RUN/$NAME.sock)"
    return 1
  fi
  refused_with "owned by another user" as_uid 1234 "$D/zandrel" unload --if-mine || return 1
  as_uid 65534 "$D/zandrel" unload --if-mine && gone "$u_pid" "$u_start" ||
    { echo "  the owner's own unload --if-mine failed"; return 1; }
  "$D/zandrel" load "$D/tamseld" || { echo "  root's load failed"; return 1; }
  daemon_pid
  "$D/zandrel" unload --if-mine && gone "$pid" "$pid_start" && empty_dir $RUN ||
    { echo "  root's unload --if-mine of root's filter failed: $(ls -A $RUN)"; return 1; }
}
# The loader's lock is held: a flock on the lock file's inode.
lock_held() {
  local ino
  ino=$(stat -c %i $RUN/zandrel.lock 2>/dev/null) || return 1
  grep -qE "FLOCK .*:$ino " /proc/locks
}
if_mine_after_replace_case() {
  local r_pid r_start load rc
  "$D/zandrel" load "$D/tamseld" || { echo "  root's load failed"; return 1; }
  daemon_pid; r_pid=$pid r_start=$pid_start
  unused_for_a_while 3500 || { echo "  idle answers $(admin idle)"; return 1; }
  as_uid 1234 "$D/zandrel" load "$D/tamseld" 2>"$E/first.err" &
  load=$!
  # 1234's load first: it holds the lock (or has ended) before root's app unloads.
  for _ in $(seq 3000); do lock_held || gone "$load" && break; sleep 0.01; done
  "$D/zandrel" unload --if-mine 2>"$E/root-unload.err"; rc=$?
  wait "$load" || { echo "  1234's load: $(cat "$E/first.err")"; return 1; }
  if [[ $rc -ne 1 ]] || ! grep -q "serves uid 1234" "$E/root-unload.err"; then
    echo "  root's unload --if-mine answered $rc: $(cat "$E/root-unload.err")"; return 1
  fi
  replaced_by_1234 "$r_pid" "$r_start"
}
check_rows "root's unload --if-mine leaves a filter of another uid, stops its own|if_mine_case" \
  "root's unload --if-mine after another user's load replaced root's unused filter: refused, that filter stays|if_mine_after_replace_case"

# A load is for the process that started it (the app). An app that ends while its load waits on
# the lock (its ways out give up on it) would otherwise leave a filter that nothing unloads: the
# load gives up the moment its caller ends (with pidfd_open; without, once it has the lock), and a
# load whose caller ended before it was done unloads what it started.
AS_1234="setpriv --reuid=1234 --regid=1234 --clear-groups"
# What of the filter is left: "" when nothing.
filter_left() {
  local left=""
  [[ $(our_daemons) -ne 0 ]] && left+="tamseld "
  [[ -n $(stat_line) ]] && left+="control "
  ip link show tamsel0 >/dev/null 2>&1 && left+="tamsel0 "
  nft list ruleset 2>/dev/null | grep -q tamsel && left+="filter rules "
  echo "$left"
}
hold_lock() {  # the loader's lock held as another load holds it, until release_lock
  mkdir -p $RUN
  python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "a"); fcntl.flock(f, fcntl.LOCK_EX); print("held", flush=True)
time.sleep(600)' "$RUN/zandrel.lock" >"$E/lock.out" &
  locker=$!
  for _ in $(seq 300); do [[ -s $E/lock.out ]] && break; sleep 0.05; done
  [[ -s $E/lock.out ]]
}
release_lock() {  # as the loader lets it go: the file removed, then the lock
  rm -f $RUN/zandrel.lock
  kill "$locker" 2>/dev/null; wait "$locker" 2>/dev/null
  : >"$E/lock.out"
}
# waits_for_lock <pid>: that zandrel has the lock file open and does not hold its lock (it tries
# it without blocking, between waits on its caller's end).
waits_for_lock() {
  [[ $(readlink "/proc/$1/exe" 2>/dev/null) == "$D/zandrel" ]] &&
    ls -l "/proc/$1/fd" 2>/dev/null | grep -q " $RUN/zandrel.lock$" &&
    ! grep -qE "^[0-9]+: FLOCK +ADVISORY +WRITE +$1 " /proc/locks
}
# caller_loads <err file> <runner...>: a caller (through the runner, a program that execs the
# rest) starts a load and waits for nothing; caller is its pid, z the zandrel's.
caller_loads() {
  local err=$1; shift
  : >"$E/z.pid"
  "$@" /bin/bash -c '"$0" load "$1" 3>&- & echo $! >&3; exec sleep 600' "$D/zandrel" "$D/tamseld" \
    3>"$E/z.pid" >/dev/null 2>"$err" &
  caller=$!
  holders+=("$caller")
  for _ in $(seq 300); do [[ -s $E/z.pid ]] && break; sleep 0.05; done
  z=$(cat "$E/z.pid")
}
end_caller() { kill -9 "$caller"; wait "$caller" 2>/dev/null; }
# caller_ends_waiting_case <pidfd|no-pidfd> <runner...>
caller_ends_waiting_case() {
  local kind=$1 early=no; shift
  hold_lock || { echo "  the lock was not taken"; return 1; }
  caller_loads "$E/caller.err" "$@"
  eventually waits_for_lock "$z" ||
    { echo "  the load does not wait on the lock: $(cat "$E/caller.err")"; release_lock; return 1; }
  end_caller
  # With a pidfd it ends before the lock is free; 10 s at most (the lock's deadline is 30 s).
  if [[ $kind == pidfd ]]; then
    for _ in $(seq 200); do gone "$z" && break; sleep 0.05; done
    gone "$z" && early=yes
  fi
  release_lock
  eventually gone "$z"
  local left
  left=$(filter_left)
  # Nor a lock file: the load gave up only after a try another's lock refused.
  [[ -e $RUN/zandrel.lock ]] && left+="lock file "
  if [[ $kind == pidfd && $early != yes ]] || [[ -n $left ]] ||
    ! grep -q "the caller has ended: nothing loaded" "$E/caller.err"; then
    echo "  ended before the lock was free: $early; left: $left; said: $(cat "$E/caller.err")"
    return 1
  fi
}
# The caller ends during the load: its zandrel stopped once it has forked towards the daemon
# (busy-waited with builtins alone: the load is quick), the caller ended, then let go on. A round
# where the load was done first does not count.
caller_ends_loading_case() {
  local round left kids during=0
  for round in $(seq 10); do
    # Held until the zandrel waits: it then starts as soon as the lock is let go, watched from
    # that moment on.
    hold_lock || { echo "  the lock was not taken"; return 1; }
    caller_loads "$E/caller.err" $AS_1234
    eventually waits_for_lock "$z" ||
      { echo "  the load does not wait on the lock: $(cat "$E/caller.err")"; release_lock; return 1; }
    release_lock
    kids=""
    until [[ -n $kids || -e $RUN/tamseld.pid || ! -e /proc/$z ]]; do
      read -r kids <"/proc/$z/task/$z/children" 2>/dev/null
    done
    kill -STOP "$z" 2>/dev/null
    end_caller
    kill -CONT "$z" 2>/dev/null
    eventually gone "$z"
    left=$(filter_left)
    # Stopped after the daemon was up but before the load was done: that load ended during it too.
    if [[ -n $kids ]] || grep -q "the caller ended during the load" "$E/caller.err"; then
      if [[ -n $left ]] ||
        ! grep -q "the caller ended during the load: tamseld unloaded again" "$E/caller.err"; then
        echo "  round $round, its caller ended during the load: left: $left; said: $(cat "$E/caller.err")"
        return 1
      fi
      during=$((during + 1))
    elif [[ -s $E/caller.err ]]; then
      echo "  round $round: $(cat "$E/caller.err")"; return 1
    fi
    unload_until_done >/dev/null 2>&1
    [[ $during -ge 3 ]] && return 0
  done
  echo "  only $during of 10 callers ended during their load"; return 1
}
check_rows "a user's load whose caller ends while it waits on the lock gives up at once, loads nothing|caller_ends_waiting_case pidfd $AS_1234" \
  "root's load whose caller ends while it waits on the lock, without pidfd_open: loads nothing once it has the lock|caller_ends_waiting_case no-pidfd $D/no-pidfd" \
  "a load whose caller ends during the load unloads what it started|caller_ends_loading_case"

# The init of a pid namespace of its own (a container's, `unshare --pid --fork`'s) is a caller
# like any other: two users' loads from such a pid 1 are served, one and the other "owned by
# another user". The machine's init is not: a user's load whose parent it is had its caller end
# before it could be named (or is a service of init's), and loads nothing.
# start_pid1 <uid> <out file>: pid 1 of a new pid namespace loads as <uid>, says "rc <status> pid
# <its pid>" and stays (the daemon it started is of that namespace and ends with it).
start_pid1() {
  unshare --pid --fork --kill-child setpriv --reuid="$1" --regid="$1" --clear-groups \
    /bin/bash -c '"$0" load "$1"; echo "rc $? pid $$"; exec sleep 600' "$D/zandrel" \
    "$D/tamseld" >"$2" 2>&1 &
  holders+=($!)
  eventually grep -q "^rc " "$2"
}
pid1_caller_case() {
  local a b rc=0
  start_pid1 65534 "$E/pid1-a.out"; a=${holders[-1]}
  if ! grep -qx "rc 0 pid 1" "$E/pid1-a.out" || [[ $(stat -c %u $RUN/$NAME.sock 2>/dev/null) != 65534 ]]; then
    echo "  65534's load: $(cat "$E/pid1-a.out")"; rc=1
  fi
  start_pid1 1234 "$E/pid1-b.out"; b=${holders[-1]}
  if ! grep -qx "rc 1 pid 1" "$E/pid1-b.out" || ! grep -q "owned by another user" "$E/pid1-b.out"; then
    echo "  1234's load: $(cat "$E/pid1-b.out")"; rc=1
  fi
  # Root's unload from the machine's pid namespace waits for that daemon's end by the pid this
  # namespace gives it (its pid file holds its own namespace's), and answers 0 once it ended.
  local said started=$SECONDS
  if ! said=$("$D/zandrel" unload 2>&1) || [[ -n $(filter_left) ]]; then
    echo "  root's unload: $said; left: $(filter_left) ($((SECONDS - started)) s)"; rc=1
  fi
  # unshare ignores SIGTERM while it waits: its namespace's init is ended instead.
  kill -9 $(cat "/proc/$a/task/$a/children" "/proc/$b/task/$b/children" 2>/dev/null)
  wait "$a" "$b" 2>/dev/null
  return "$rc"
}
# A user's load whose caller ended before it started: its parent is init from the start (unless a
# subreaper took it, which proves nothing here).
init_parent_case() {
  local z="" left
  : >"$E/orphan.pid"
  : >"$E/orphan.err"
  chown 1234 "$E/orphan.pid" "$E/orphan.err"
  as_uid 1234 /bin/bash -c '(
    for _ in $(seq 1000); do read -r _ _ _ ppid _ </proc/$BASHPID/stat; [[ $ppid == 1 ]] && break; sleep 0.01; done
    [[ $ppid == 1 ]] || { echo subreaper >"$2"; exit 0; }
    echo $BASHPID >"$2"; exec "$0" load "$1") 2>"$3" & exit 0' "$D/zandrel" "$D/tamseld" \
    "$E/orphan.pid" "$E/orphan.err"
  eventually test -s "$E/orphan.pid"
  z=$(cat "$E/orphan.pid")
  if [[ $z == subreaper ]]; then echo "  (a subreaper here took the orphan: not played)"; return 0; fi
  eventually gone "$z"
  left=$(filter_left)
  if [[ -n $left ]] || ! grep -q "the loader's parent is init: its caller ended before it could be named" "$E/orphan.err"; then
    echo "  left: $left; said: $(cat "$E/orphan.err")"; return 1
  fi
}
check_rows "loads from pid 1 of a pid namespace of its own, by two users: served, then owned by another user|pid1_caller_case" \
  "a user's load whose parent is the machine's init loads nothing, and says why|init_parent_case"

# A load is tied to its caller's life: the filter stops and removes its table by itself once
# every program it was loaded for has ended (SIGKILL here) and no client is attached, the
# loader's lock held or not; root's `load --keep` (by hand) alone runs on. No user can keep a
# filter beyond that, nor end another user's.
AS_1235="setpriv --reuid=1235 --regid=1235 --clear-groups"
# tied_caller [runner...]: a caller that loads, then lives on under its pid ($caller).
tied_caller() {
  "$@" /bin/bash -c '"$0" load "$1" || exit; exec sleep 600' "$D/zandrel" "$D/tamseld" \
    >/dev/null 2>"$E/tied.err" &
  caller=$!
  holders+=("$caller")
  # Loaded once the caller runs sleep (a failed load ends it).
  eventually caller_sleeps && [[ -n $(stat_line) ]] ||
    { echo "  not loaded: $(cat "$E/tied.err")"; return 1; }
}
caller_sleeps() { [[ $(cat "/proc/$caller/comm" 2>/dev/null) == sleep || ! -e /proc/$caller ]]; }
# Nothing of the filter within 10 s: the caller's end is all it waits for.
goes_by_itself() {
  local left
  for _ in $(seq 200); do left=$(filter_left); [[ -z $left ]] && return 0; sleep 0.05; done
  echo "  left 10 s after its last caller: $left"; return 1
}
# Still there after twice the 1 s it waits, once nothing holds it, for a new caller's load.
stays() {
  sleep 2.5
  [[ $(our_daemons) -eq 1 && -n $(stat_line) ]] || { echo "  the filter ended: $1"; return 1; }
}
caller_killed_case() {
  tied_caller $AS_1234 || return 1
  hold_lock || { echo "  the lock was not taken"; return 1; }
  end_caller
  goes_by_itself; local rc=$?
  release_lock
  return $rc
}
client_outlives_caller_case() {
  tied_caller $AS_1234 || return 1
  hold "$E/hold-tie.out" $AS_1234
  local holder=${holders[-1]}
  end_caller
  stays "with its client attached" || return 1
  kill "$holder"; wait "$holder" 2>/dev/null
  goes_by_itself
}
second_caller_case() {
  tied_caller $AS_1234 || return 1
  local first=$caller
  tied_caller $AS_1234 || return 1
  kill -9 "$first"; wait "$first" 2>/dev/null
  stays "while the second caller lives" || return 1
  end_caller
  goes_by_itself
}
kept_case() {
  bash -c '"$0" load --keep "$1"' "$D/zandrel" "$D/tamseld" || { echo "  --keep refused"; return 1; }
  stays "loaded by hand (--keep)" || return 1
  # Root's app loading it after keeps it kept.
  tied_caller || return 1
  end_caller
  stays "kept, after an app's load" || return 1
  unload_until_done
}
hostile_case() {
  # A user's --keep is refused, and loads nothing.
  if $AS_1235 "$D/zandrel" load --keep "$D/tamseld" 2>"$E/keep.err" || [[ -n $(stat_line) ]] ||
    ! grep -q "only root keeps" "$E/keep.err"; then
    echo "  a user's --keep: $(cat "$E/keep.err"), loaded: $(stat_line)"; return 1
  fi
  tied_caller $AS_1234 || return 1
  # The admin socket (tie, keep) is root's alone: no user, the owner included, reaches it.
  local u
  for u in 1234 1235; do
    setpriv --reuid=$u --regid=$u --clear-groups python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET); s.connect(sys.argv[1])' \
      "$RUN/$NAME.admin" 2>/dev/null && { echo "  uid $u reached the admin socket"; return 1; }
  done
  # Another user's load (refused: in use) and unloads, from callers that end at once, neither tie
  # nor end 1234's filter, which its caller alone holds once its client has gone.
  hold "$E/hold-hostile.out" $AS_1234
  local holder=${holders[-1]}
  $AS_1235 bash -c '"$0" load "$1"' "$D/zandrel" "$D/tamseld" 2>/dev/null &&
    { echo "  another user's load answered 0"; return 1; }
  $AS_1235 "$D/zandrel" unload 2>/dev/null && { echo "  another user's unload answered 0"; return 1; }
  $AS_1235 "$D/zandrel" unload --if-mine 2>/dev/null &&
    { echo "  another user's unload --if-mine answered 0"; return 1; }
  kill "$holder"; wait "$holder" 2>/dev/null
  stays "after another user's load and unloads" || return 1
  end_caller
  goes_by_itself
}
check_rows "a load's filter goes once its caller is killed, with the loader's lock held|caller_killed_case" \
  "a client keeps the filter its caller left; it goes once the client does|client_outlives_caller_case" \
  "a second caller's load ties the filter to it too|second_caller_case" \
  "root's load --keep runs on after its caller, an app's load after it too|kept_case" \
  "a user can neither keep a filter nor tie or end another user's|hostile_case"

# Without CAP_SYS_RESOURCE in the bounding set no hard limit can be raised: a caller's hard limit
# that can end the daemon refuses the load, open files and processes only below what the daemon
# uses (20,000 open files, some hosts' hard limit, still loads). By ulimit option, value, the
# /proc/<pid>/limits row; "-" where the load must work.
NO_RAISE=(
  "t|100|CPU time" "f|100000|file size" "d|4000000|data size" "s|4096|stack size"
  "v|8000000|address space" "n|1000|open files" "u|100|processes" "n|20000|-"
)
no_raise_case() {  # no_raise_case <option> <value> <what>
  local opt=$1 value=$2 what=$3 rc
  setpriv --bounding-set=-sys_resource --reuid=65534 --regid=65534 --clear-groups bash -c \
    "ulimit -$opt $value && exec '$D/zandrel' load '$D/tamseld'" 2>"$E/no-raise.err"
  rc=$?
  if [[ $what == - ]]; then
    [[ $rc -eq 0 && "$(stat_line)" == "$NAME (1.0.0d1)" ]] || {
      echo "  load answered $rc: $(cat "$E/no-raise.err")"; return 1; }
    daemon_pid
    [[ $(limit_row "$pid" "Max open files") == "$value $value" ]] || {
      echo "  the daemon's open files: $(limit_row "$pid" "Max open files")"; return 1; }
    unload_until_done
    return
  fi
  if [[ $rc -ne 1 ]] || ! grep -q "hard limit on $what" "$E/no-raise.err" || [[ -n "$(stat_line)" ]]; then
    echo "  load answered $rc ($(cat "$E/no-raise.err")), filter: '$(stat_line)'"
    unload_until_done
    return 1
  fi
}
# An unload still stops the caller's filter there: the stop is the daemon's, under its own limits.
# Only a cleanup run, which would run under the caller's, is refused (a noted setting stays).
no_raise_unload_case() {  # no_raise_unload_case <option> <value> <what>
  local opt=$1 value=$2 what=$3 rc pid
  unload_low() {
    setpriv --bounding-set=-sys_resource --reuid=65534 --regid=65534 --clear-groups bash -c \
      "ulimit -$opt $value && exec '$D/zandrel' unload" 2>"$E/no-raise.err"
  }
  as_uid 65534 "$D/zandrel" load "$D/tamseld" || return 1
  daemon_pid
  unload_low; rc=$?
  if [[ $rc -ne 0 ]] || ! gone "$pid" "$pid_start" || ! empty_dir $RUN; then
    echo "  the stop answered $rc ($(cat "$E/no-raise.err")), run folder: $(ls -A $RUN)"
    unload_until_done
    return 1
  fi
  echo 1 >$RUN/rp_filter.saved
  unload_low; rc=$?
  if [[ $rc -ne 1 ]] || ! grep -q "hard limit on $what" "$E/no-raise.err" ||
    [[ ! -e $RUN/rp_filter.saved ]]; then
    echo "  the cleanup answered $rc ($(cat "$E/no-raise.err")), run folder: $(ls -A $RUN)"
    unload_until_done
    return 1
  fi
  unload_until_done && empty_dir $RUN
}
for row in "${NO_RAISE[@]}"; do
  IFS='|' read -r opt value what <<<"$row"
  [[ $what == - ]] && label="loads" || label="refused"
  check "without CAP_SYS_RESOURCE, hard ulimit -$opt $value: $label" no_raise_case "$opt" "$value" "$what"
  [[ $what == - ]] && continue
  check "without CAP_SYS_RESOURCE, hard ulimit -$opt $value: an unload stops, a cleanup is refused" \
    no_raise_unload_case "$opt" "$value" "$what"
done

# The root side leaves the caller's cgroup: a caller that owns its cgroup (delegated, as a desktop
# session's is) may freeze, kill or limit that one, never the daemon's.
cg_root=$(awk '{ for (i = 7; i <= NF; i++) if ($i == "-") {
  if ($(i + 1) == "cgroup2" && $4 == "/") print $5; break } }' /proc/self/mountinfo | head -1)
CG=""
# Outside the initial cgroup namespace (the fixed inode the kernel gives it) the loader sees every
# hierarchy in part, and gives the daemon no group of its own.
initial_cgroup_namespace() { [[ $(stat -L -c %i /proc/self/ns/cgroup 2>/dev/null) == 4026531835 ]]; }
if [[ -z $cg_root ]]; then
  echo "skip the cgroup checks: no cgroup v2 hierarchy here"
elif ! initial_cgroup_namespace; then
  echo "skip the cgroup checks: this test runs in a cgroup namespace, where the loader sees every" \
    "hierarchy in part"
elif ! CGP=$(mktemp -d "$cg_root/zandrel-test.XXXXXX" 2>/dev/null); then
  echo "skip the cgroup checks: $cg_root is not writable here"
else
  # This run's groups sit in a root-owned group of its own: a group a user owns at a hierarchy's
  # top would change what the loader of another run beside this one finds there.
  chmod 755 "$CGP"
  CG=$CGP/caller
  mkdir "$CG"
  chown -R 65534:65534 "$CG"
  CG_NAME=${CG#"$cg_root"}  # its path in the hierarchy, as /proc/<pid>/cgroup names it
  # A process of the caller's that stays in its cgroup, and the load from there.
  bash -c "echo \$\$ >'$CG/cgroup.procs'; exec setpriv --reuid=65534 --regid=65534 --clear-groups sleep 600" &
  holders+=($!)
  check "load from the caller's own cgroup answers 0" bash -c "echo \$\$ >'$CG/cgroup.procs';
    exec setpriv --reuid=65534 --regid=65534 --clear-groups '$D/zandrel' load '$D/tamseld'"
  daemon_pid
  daemon_cg=$cg_root$(sed -n 's/^0:://p' "/proc/$pid/cgroup")
  check "the daemon is out of the caller's cgroup" test "$daemon_cg" != "$CG" -a -d "$daemon_cg"
  caller_cannot_write() {
    local f
    [[ $(stat -c %u "$daemon_cg") == 0 ]] || return 1
    for f in cgroup.procs cgroup.freeze cgroup.kill memory.max pids.max cpu.max; do
      [[ -e $daemon_cg/$f ]] || continue
      as_uid 65534 test -w "$daemon_cg/$f" && { echo "  $f writable by the caller"; return 1; }
    done
    ! as_uid 65534 bash -c "echo 1 >'$daemon_cg/cgroup.freeze'" 2>/dev/null
  }
  check "the caller cannot write the daemon's cgroup" caller_cannot_write
  frozen() {  # frozen <cgroup>: waits (5 s at most) for the freeze to complete
    for _ in $(seq 600); do grep -qx "frozen 1" "$1/cgroup.events" && return 0; sleep 0.05; done
    return 1
  }
  check "the caller freezes its own cgroup" bash -c \
    "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'echo 1 >$CG/cgroup.freeze'"
  check "the caller's cgroup is frozen" frozen "$CG"
  check "the daemon is not frozen with it" grep -qx "frozen 0" "$daemon_cg/cgroup.events"
  check "the control answers while the caller's cgroup is frozen" \
    test "$(stat_line)" = "$NAME (1.0.0d1)"
  check "unload by the caller answers 0" as_uid 65534 "$D/zandrel" unload
  check "daemon gone after that unload" gone "$pid" "$pid_start"
  echo 0 >"$CG/cgroup.freeze"
  kill "${holders[-1]}"; wait "${holders[-1]}" 2>/dev/null

  # The cgroup step on every mount. Where the hierarchy is read-only in the loader's mount
  # namespace (as under a service's protected control groups), visible only through a mount of
  # one of its groups, or seen from a cgroup namespace (whose "/" is the group it was made in), the
  # daemon cannot leave the caller's group there: the load passes over it (with a note) only when
  # the caller cannot write that group either, and is refused from the caller's delegated group,
  # which it could freeze. Each run in a mount namespace of its own.
  # Root's, as a system service's group is; not beside the caller's group, whose parent the loader
  # would not find root's alone.
  R=$(mktemp -d "$cg_root/zandrel-root.XXXXXX")
  # A cgroup namespace made here shows as the top of each v1 hierarchy the group this process is
  # in there, with every group below it: one of root's of this run's, so that nothing another run
  # (or anyone) makes at a hierarchy's root shows in it.
  V1_TOPS=()
  for point in $(awk '{ for (i = 7; i <= NF; i++) if ($i == "-") {
    if ($(i + 1) == "cgroup" && $4 == "/") print $5; break } }' /proc/self/mountinfo); do
    mkdir "$point/${CGP##*/}" 2>/dev/null || continue
    for f in cpuset.cpus cpuset.mems cpus mems; do
      [[ -e $point/$f ]] && cat "$point/$f" >"$point/${CGP##*/}/$f"
    done
    V1_TOPS+=("$point/${CGP##*/}")
  done
  mkdir -p "$E/cgpart"
  cat >"$E/ns_run.sh" <<'SH'
# ns_run.sh <mode> <group> <cgroup2 mount> <spare folder> <uid> <command...>: in a mount namespace
# of its own, the cgroup hierarchies as <mode> has them, then the command as <uid>, in this process
# (its pid names the command's). Modes: the cgroup v2 hierarchy read-only (ro); seen only through
# a mount of <group> (part); from a cgroup namespace made in <group> (cgns), or made elsewhere with
# <group> outside it (cgns-out), every cgroup mount replaced by a fresh one from there (as a user's
# session there would see them); no cgroup mount at all (none); only a v1 hierarchy, a named one
# of its own mounted read-only (v1); a network namespace's fresh /sys, as `ip netns exec` mounts
# it, and no other cgroup mount (netns); the v1 hierarchy mounted at $NS_V1_ROOT unmounted, the
# others as they are (v1off); /proc/<pid>/ns masked, so that the command cannot tell its
# cgroup namespace (nsfile). The command's bounding set lacks $NS_BOUNDING when that is set, and
# $NS_RUNNER runs it when set.
cgroup_mounts() {
  awk '{ for (i = 7; i <= NF; i++) if ($i == "-") {
    if ($(i + 1) ~ /^cgroup2?$/) print $5; break } }' /proc/self/mountinfo | tac
}
case $1 in
  ro) mount -o remount,bind,ro "$3" ;;
  part) mount --bind "$2" "$4" && umount -l "$3" ;;
  cgns* | none | v1)
    if [[ $1 == cgns-out ]]; then echo $$ >"$2/cgroup.procs" || exit 98; fi
    v1_hierarchies=$(awk -F: '$1 != 0 { print $2 }' /proc/self/cgroup)
    for point in $(cgroup_mounts); do
      umount -l "$point" || exit 98
    done
    case $1 in
      v1) mount -t cgroup -o ro,none,name=zandrel-test-$$ cgroup "$4" ;;
      cgns*)
        mount -t cgroup2 none "$3" || exit 98
        i=0
        for names in $v1_hierarchies; do
          i=$((i + 1))
          mkdir -p "$4/v1-$i" || exit 98
          [[ $names == name=* ]] && names=none,$names
          mount -t cgroup -o "$names" cgroup "$4/v1-$i" || exit 98
        done ;;
    esac ;;
  netns)
    for point in $(cgroup_mounts); do
      umount -l "$point" || exit 98
    done
    umount -l /sys && mount -t sysfs sysfs /sys ;;
  v1off) umount -l "$NS_V1_ROOT" ;;
  nsfile) mount -t tmpfs -o mode=755 none "/proc/$$/ns" ;;
esac || exit 98
uid=$5
shift 5
exec ${NS_RUNNER:-} setpriv ${NS_BOUNDING:+--bounding-set="$NS_BOUNDING"} --reuid="$uid" \
  --regid="$uid" --clear-groups "$@"
SH
  # ns_run <group> <mode>[-nosysadmin] <uid> <zandrel args...>: zandrel from <group> (and from
  # the v1 group $NS_V1 when set) as ns_run.sh's mode has the hierarchies; with "-nosysadmin"
  # without CAP_SYS_ADMIN in its bounding set, which a caller may take from a set-user-id program.
  ns_run() {
    local group=$1 mode=$2 uid=$3 ns=() made_in=$1 bounding=""
    shift 3
    [[ $mode == *-nosysadmin ]] && mode=${mode%-nosysadmin} bounding=-sys_admin
    [[ $mode == cgns* ]] && ns=(--cgroup)
    [[ $mode == netns ]] && ns=(--net)
    [[ $mode == cgns-out ]] && made_in=$R
    local tops=""
    [[ $mode == cgns* ]] && tops="${V1_TOPS[*]}"
    NS_BOUNDING=$bounding NS_TOPS=$tops NS_RUNNER=${NS_RUNNER:-} bash -c 'echo $$ >"$1/cgroup.procs" || exit 99
      for top in ${NS_TOPS:-} ${NS_V1:-}; do echo $$ >"$top/cgroup.procs" || exit 99; done
      shift; exec "$@"' _ "$made_in" \
      unshare --mount "${ns[@]}" --propagation private bash "$E/ns_run.sh" \
      "$mode" "$group" "$cg_root" "$E/cgpart" "$uid" "$D/zandrel" "$@"
  }
  # cgroup_step_case <group> <mode> <refused|passes|moved> [<the refusal's words>]: "moved", the
  # daemon is in the tamseld group of each hierarchy whose group of this run the load came from.
  cgroup_step_case() {
    local group=$1 mode=$2 outcome=$3 message=${4:-may write its cgroup there} rc
    ns_run "$group" "$mode" 65534 load "$D/tamseld" 2>"$E/cg-step.err"; rc=$?
    if [[ $outcome == moved ]]; then
      [[ $rc -eq 0 ]] || { echo "  answered $rc: $(cat "$E/cg-step.err")"; return 1; }
      daemon_pid
      if [[ $(sed -n 's/^0:://p' "/proc/$pid/cgroup") != /tamseld ]] ||
        grep -q "/zandrel-test\." "/proc/$pid/cgroup"; then
        echo "  the daemon is in: $(tr '\n' ' ' <"/proc/$pid/cgroup")"; return 1
      fi
      as_uid 65534 "$D/zandrel" unload && gone "$pid" "$pid_start" ||
        { echo "  the caller's unload failed"; return 1; }
      return 0
    fi
    if [[ $outcome == refused ]]; then
      if [[ $rc -ne 1 || -n "$(stat_line)" || -e $group/tamseld ]] ||
        ! grep -qF "$message" "$E/cg-step.err"; then
        echo "  answered $rc: $(cat "$E/cg-step.err"); filter: '$(stat_line)'" \
          "$(ls -d "$group/tamseld" 2>/dev/null)"
        return 1
      fi
      return 0
    fi
    if [[ $rc -ne 0 ]] || ! grep -q "nor may the caller write its cgroup there" "$E/cg-step.err"; then
      echo "  answered $rc: $(cat "$E/cg-step.err")"
      return 1
    fi
    daemon_pid
    local in; in=$(sed -n 's/^0:://p' "/proc/$pid/cgroup")
    [[ $in == "${group#"$cg_root"}" ]] || { echo "  the daemon is in $in"; return 1; }
    ! as_uid 65534 bash -c "echo 1 >'$group/cgroup.freeze'" 2>/dev/null ||
      { echo "  the caller froze the daemon's group"; echo 0 >"$group/cgroup.freeze"; return 1; }
    as_uid 65534 "$D/zandrel" unload && gone "$pid" "$pid_start" ||
      { echo "  the caller's unload failed"; return 1; }
  }
  # Seen through a mount of one of its groups, the hierarchy is looked at whole, privately: a
  # group of root's shown at the mount's top may sit below one the caller owns.
  rows=("$CG|ro|refused|read-only here, from the caller's delegated group: refused"
    "$R|ro|passes|read-only here, from a group of root's: passes, noted"
    "$CG|part|moved|seen only through a mount of the caller's delegated group: looked at whole privately, the daemon leaves it"
    "$R|part|moved|seen only through a mount of a group of root's: looked at whole privately, the daemon leaves it")
  # Playing the user whose delegated group a cgroup namespace was made in: its fresh mount shows
  # that group as "/", which must not pass for the hierarchy's root.
  has_cgns=""
  if unshare --cgroup true 2>/dev/null; then
    has_cgns=1
    # What is above the namespace's top cannot be seen from it: a group of root's there may sit
    # below one the user owns, so a user's load is refused from any group.
    rows+=("$CG|cgns|refused|seen from a cgroup namespace made in the caller's delegated group: refused"
      "$R|cgns|refused|seen from a cgroup namespace made in a group of root's: refused, what is above its top unseen|the groups above the namespace's top cannot be seen"
      "$CG|cgns-out|refused|seen from a cgroup namespace made in a group of root's, the caller's delegated group outside it: refused")
  else
    echo "skip the cgroup namespace checks: unshare --cgroup is not available here"
  fi
  # Not mounted here at all, or only a v1 hierarchy: the loader mounts the hierarchy itself, in a
  # mount namespace of its own, and the daemon leaves the caller's group as where a mount shows it.
  # Where it cannot (no CAP_SYS_ADMIN in the bounding set the caller gave it), nothing shows whose
  # the group is: refused, whatever group. Nor is a cgroup namespace that cannot be told (its /proc
  # file masked) taken for the initial one: the hierarchy, mounted whole, counts as seen in part.
  not_visible="group $CG_NAME of the cgroup v2 hierarchy is not visible here (no cgroup2 mount here shows it, nor a private mount"
  rows+=("$CG|none|moved|not mounted here, from the caller's delegated group: mounted privately, the daemon leaves it"
    "$R|none|moved|not mounted here, from a group of root's: mounted privately, the daemon leaves it"
    "$CG|none-nosysadmin|refused|not mounted here nor mountable, from the caller's delegated group: refused|$not_visible"
    "$R|none-nosysadmin|refused|not mounted here nor mountable, from a group of root's: refused all the same|group ${R#"$cg_root"} of the cgroup v2 hierarchy is not visible here"
    "$CG|nsfile|refused|mounted whole, its cgroup namespace unknown, from the caller's delegated group: refused|: refused")
  has_named_v1=""
  if unshare --mount --propagation private \
    mount -t cgroup -o ro,none,name=zandrel-probe-$$ cgroup "$E/cgpart" 2>/dev/null; then
    has_named_v1=1
    rows+=("$CG|v1|moved|not mounted here, only a v1 hierarchy: mounted privately, the daemon leaves the caller's group")
  else
    echo "skip the v1-only checks: no named cgroup v1 hierarchy can be mounted here"
  fi
  # A v1 controller hierarchy mounted whole (not the freezer's, nor cpuset's, whose new groups take
  # no process): the caller's group of it, not mounted where the loader runs, limits nothing of the
  # daemon's; nor does a network namespace's fresh /sys, which shows no cgroup mount, keep any
  # user's load out where every process sits below the hierarchies' roots (a sandbox's groups).
  v1_root=$(awk '{ for (i = 7; i <= NF; i++) if ($i == "-") {
    if ($(i + 1) == "cgroup" && $4 == "/" && $(i + 3) !~ /(^|,)(freezer|cpuset|name=[^,]*)(,|$)/ &&
      $(i + 3) ~ /(^|,)(cpu|memory|pids|blkio|io|devices|net_cls|perf_event|hugetlb)(,|$)/) print $5
    break } }' /proc/self/mountinfo | head -1)
  V1=""
  if [[ -n $v1_root ]] && V1P=$(mktemp -d "$v1_root/zandrel-test.XXXXXX" 2>/dev/null); then
    chmod 755 "$V1P"
    V1=$V1P/caller
    mkdir "$V1"
    chown -R 65534:65534 "$V1"
    export NS_V1_ROOT=$v1_root
    rows+=("$CG|v1off|moved|mounted, from the caller's delegated groups, its group of the v1 hierarchy $v1_root not mounted here: mounted privately, the daemon leaves it||$V1"
      "$R|none|moved|not mounted here, the caller's delegated group of the v1 hierarchy $v1_root not mounted either: mounted privately, the daemon leaves it||$V1"
      "$R|netns|moved|not mounted in a network namespace's fresh /sys, from groups of root's below the v2 and $v1_root roots: mounted privately, the load passes||$V1P")
  else
    echo "skip the unmounted v1 group checks: no v1 controller hierarchy here, or not writable"
  fi
  for row in "${rows[@]}"; do
    IFS='|' read -r group mode outcome what message v1 <<<"$row"
    export NS_V1=$v1
    check "the cgroup v2 hierarchy $what" cgroup_step_case "$group" "$mode" "$outcome" "$message"
    unload_until_done >/dev/null 2>&1
  done
  unset NS_V1

  # The private look's child is in the caller's group of what it looks at: the user moves it into
  # a frozen group of its own there. The loader waits for it 5 s at most and is refused; the
  # child, thawed later, moves nobody (it hands the group over by descriptor, never by pid). The
  # child lives a few milliseconds: its first step is held 3 s (strace) so the user's move is
  # sure to come first.
  cat >"$E/catch_child.py" <<'PY'
# catch_child.py <pid> <frozen group>: the first child of a zandrel that runs below that process
# (a zandrel too) goes into the group. As the user: process names, not links.
import os, sys, time
z, group = sys.argv[1], sys.argv[2]
def comm(pid):
    return open(f"/proc/{pid}/comm").read().strip()
def kids(pid):
    return open(f"/proc/{pid}/task/{pid}/children").read().split()
def look_child():
    todo = [z]
    while todo:
        p = todo.pop()
        try:
            for k in kids(p):
                if comm(p) == "zandrel" and comm(k) == "zandrel":
                    return k
                todo.append(k)
        except OSError:
            pass
    return None
deadline = time.monotonic() + 20
while time.monotonic() < deadline and os.path.exists(f"/proc/{z}"):
    child = look_child()
    if child:
        try:
            open(f"{group}/cgroup.procs", "w").write(child)
            print(child, flush=True)
        except OSError as e:
            print("failed", e, flush=True)
        break
PY
  frozen_look_case() {
    local round z rc caught t0 t1 p
    if ! command -v strace >/dev/null; then echo "  (no strace here: not played)"; return 0; fi
    as_uid 65534 mkdir -p "$CG/ice" && as_uid 65534 sh -c "echo 1 >'$CG/ice/cgroup.freeze'" ||
      { echo "  no frozen group"; return 1; }
    for round in $(seq 3); do
      t0=$(now_ms)
      NS_RUNNER="strace -f -qq -o /dev/null -e trace=unshare -e inject=unshare:delay_exit=3000000" \
        ns_run "$CG" none 65534 load "$D/tamseld" 2>"$E/frozen-look.err" &
      z=$!
      caught=$(as_uid 65534 /usr/bin/python3 "$E/catch_child.py" "$z" "$CG/ice")
      for _ in $(seq 400); do gone "$z" && break; sleep 0.05; done
      t1=$(now_ms)
      if ! gone "$z"; then
        echo 0 >"$CG/ice/cgroup.freeze"; wait "$z"
        echo "  the load still waits $((t1 - t0)) ms after it began (its child: $caught)"; return 1
      fi
      wait "$z"; rc=$?
      [[ $caught == failed* ]] && { echo "  the user could not move the child: $caught"; return 1; }
      [[ $caught =~ ^[0-9]+$ ]] || { unload_until_done >/dev/null 2>&1; continue; }
      echo 0 >"$CG/ice/cgroup.freeze"
      eventually gone "$caught"
      for p in $(cat "$cg_root/tamseld/cgroup.procs" 2>/dev/null); do
        [[ $(stat -c %u "/proc/$p" 2>/dev/null) == 65534 ]] &&
          { echo "  a process of the user's in root's group: $p"; return 1; }
      done
      if [[ $rc -ne 1 ]] || ! grep -q "the private look did not answer" "$E/frozen-look.err" ||
        [[ -n $(stat_line) ]]; then
        echo "  answered $rc: $(cat "$E/frozen-look.err"); filter: '$(stat_line)'"; return 1
      fi
      rmdir "$CG/ice"
      return 0
    done
    echo 0 >"$CG/ice/cgroup.freeze"; rmdir "$CG/ice"
    echo "  (no round caught the private look's child: not played)"
  }
  check_rows "a private look the caller freezes: the load gives up within its bound, refused, and nobody moves into root's group|frozen_look_case"

  # A group path is up to 4,095 bytes, and a user who owns a group of a v1 hierarchy can make one
  # below it whose line in /proc/self/cgroup is longer than 4,096 bytes: read in pieces of that
  # size, its end (":net_cls:", ":none,name=...:") would read as a line of its own, names root
  # would mount a new hierarchy by. The loader reads the list whole and takes no name that
  # /proc/cgroups does not list on that hierarchy: no new hierarchy, and the load served. Played
  # in a named v1 hierarchy of this run's, mounted where the loader runs or not.
  cat >"$E/long_chain.py" <<'PY'
# long_chain.py make <top> <length> <end>: below <top> (as the calling user) groups one in another
# whose path in the hierarchy ($TOP_IN_HIERARCHY: <top>'s) is <length> bytes and ends with <end>.
# join <top> <command...>: this process into the deepest group, then the command (with
# NS_UNMOUNT, the hierarchy's mount there unmounted first). remove <top>: the chain. Folder by folder: the
# whole path is longer than a system call takes.
import os, sys
mode, top = sys.argv[1], sys.argv[2]
def deepest():
    os.chdir(top)
    names = []
    while True:
        below = [e for e in os.listdir(".") if os.path.isdir(e)]
        if not below:
            return names
        os.chdir(below[0])
        names.append(below[0])
if mode == "make":
    length, end = int(sys.argv[3]), sys.argv[4]
    left = length - len(os.environ["TOP_IN_HIERARCHY"])
    sizes = []
    while left > 0:
        take = min(left, 201)  # a folder's name and its slash
        if 0 < left - take < len(end) + 2:
            take = left - len(end) - 2
        sizes.append(take - 1)
        left -= take
    os.chdir(top)
    for i, size in enumerate(sizes):
        name = "a" * size if i + 1 < len(sizes) else "a" * (size - len(end)) + end
        os.mkdir(name)
        os.chdir(name)
elif mode == "join":
    deepest()
    open("cgroup.procs", "w").write(str(os.getpid()))
    os.chdir("/")
    if os.environ.get("NS_UNMOUNT") and os.system("umount -l " + os.environ["NS_UNMOUNT"]) != 0:
        sys.exit(98)
    os.execvp(sys.argv[3], sys.argv[3:])
else:
    for name in reversed(deepest()):
        os.chdir("..")
        os.rmdir(name)
PY
  # The controllers no hierarchy holds (a v1 mount of one would make a new hierarchy).
  free_controller=$(awk '$2 == 0 && $4 == 1 && $1 ~ /^(net_cls|net_prio|perf_event|hugetlb|rdma|misc|debug)$/ { print $1; exit }' /proc/cgroups)
  # The hierarchies, but for the named ones runs of this test make (another may run beside it).
  hierarchies_now() {
    grep -v ':name=zandrel-' /proc/self/cgroup | cut -d: -f1 | sort -n | tr '\n' ' '
    awk '{ print $1 "=" $2 }' /proc/cgroups | tr '\n' ' '
  }
  long_path_case() {  # long_path_case <mounted|unmounted> <the line's end>
    local where=$1 end=$2 id prefix before rc=0 top
    NR=$E/named-long
    mkdir -p "$NR"
    mount -t cgroup -o none,name=zandrel-long-$$ cgroup "$NR" || { echo "  no named hierarchy"; return 1; }
    top=$NR/${CGP##*/}
    mkdir -m 755 "$top" && mkdir "$top/caller" && chown 65534:65534 "$top/caller"
    id=$(awk -F: '$2 == "name=zandrel-long-'$$'" { print $1 }' /proc/self/cgroup)
    prefix="$id:name=zandrel-long-$$:"
    before=$(hierarchies_now)
    # The line's first 4,095 bytes, then <end> and its newline: the pieces a 4,096-byte read makes.
    as_uid 65534 env TOP_IN_HIERARCHY="/${CGP##*/}/caller" /usr/bin/python3 "$E/long_chain.py" make \
      "$top/caller" $((4095 + ${#end} - ${#prefix})) "$end" ||
      { echo "  the user's groups were not made"; rc=1; }
    if [[ $rc -eq 0 ]]; then
      NS_UNMOUNT=$([[ $where == unmounted ]] && echo "$NR") unshare --mount --propagation private \
        python3 "$E/long_chain.py" join "$top/caller" setpriv --reuid=65534 --regid=65534 \
        --clear-groups "$D/zandrel" load "$D/tamseld" 2>"$E/long.err"; rc=$?
      if [[ $(hierarchies_now) != "$before" ]]; then
        echo "  a new hierarchy: $(hierarchies_now) (was $before)"; rc=1
      elif [[ $rc -ne 0 ]]; then
        echo "  answered $rc: $(cat "$E/long.err")"
      else
        daemon_pid
        grep -qx "$id:name=zandrel-long-$$:/tamseld" "/proc/$pid/cgroup" ||
          { echo "  the daemon is in: $(tr '\n' ' ' <"/proc/$pid/cgroup")"; rc=1; }
      fi
    fi
    unload_until_done >/dev/null 2>&1
    python3 "$E/long_chain.py" remove "$top/caller"
    rmdir "$top/caller" "$top" "$NR/tamseld" 2>/dev/null
    umount "$NR"
    return "$rc"
  }
  rows=()
  if [[ -n $has_named_v1 ]]; then
    for end in ${free_controller:+":$free_controller:"} ":none,name=zz$$:"; do
      rows+=("a group path whose line a 4,096-byte read would cut before '$end', the hierarchy mounted: no new hierarchy, served|long_path_case mounted $end")
    done
    rows+=("a group path whose line a 4,096-byte read would cut before ':none,name=zz$$:', the hierarchy not mounted where the loader runs: mounted privately by its name, no new hierarchy, served|long_path_case unmounted :none,name=zz$$:")
  fi
  [[ ${#rows[@]} -gt 0 ]] && check_rows "${rows[@]}"

  # Root's load goes on past a hierarchy it cannot see (nor mount), with a note: the daemon stays
  # in the group root ran it in.
  root_load_case() {  # root_load_case <none|v1>-nosysadmin
    local rc in
    ns_run "$CG" "$1" 0 load "$D/tamseld" 2>"$E/cg-root.err"; rc=$?
    if [[ $rc -ne 0 || "$(stat_line)" != "$NAME (1.0.0d1)" ]] ||
      ! grep -F "$not_visible" "$E/cg-root.err" |
      grep -qF "): root's load goes on, tamseld stays in that group"; then
      echo "  answered $rc: $(cat "$E/cg-root.err"); filter: '$(stat_line)'"
      return 1
    fi
    daemon_pid
    in=$(sed -n 's/^0:://p' "/proc/$pid/cgroup")
    [[ $in == "$CG_NAME" ]] || { echo "  the daemon is in $in"; return 1; }
  }
  # Root's load from a cgroup namespace made in a group of root's: root chose where to run it.
  root_cgns_load_case() {
    local rc in
    ns_run "$R" cgns 0 load "$D/tamseld" 2>"$E/cg-root.err"; rc=$?
    if [[ $rc -ne 0 ]] || ! grep -q "nor may the caller write its cgroup there" "$E/cg-root.err"; then
      echo "  answered $rc: $(cat "$E/cg-root.err")"; return 1
    fi
    daemon_pid
    in=$(sed -n 's/^0:://p' "/proc/$pid/cgroup")
    [[ $in == "${R#"$cg_root"}" ]] || { echo "  the daemon is in $in"; return 1; }
  }
  rows=("root's load from the caller's delegated group, no cgroup mounted here nor mountable: goes on, noted|root_load_case none-nosysadmin")
  [[ -n $has_cgns ]] &&
    rows+=("root's load from a cgroup namespace made in a group of root's: goes on, noted|root_cgns_load_case")
  [[ -n $has_named_v1 ]] &&
    rows+=("root's load from the caller's delegated group, only a v1 hierarchy mounted here, none mountable: goes on, noted|root_load_case v1-nosysadmin")
  check_rows "${rows[@]}"

  # Root's unload is the last word wherever it runs: from a group the user may write, where the
  # step would refuse a load, it still stops the filter (the daemon has its own group), the user's
  # client attached or root's own app's filter (--if-mine); only a cleanup run, which would run in
  # that group, is refused. The user's own unload from there stays refused: its zandrel would hold
  # the load lock in a group the user can freeze.
  root_unload_case() {  # root_unload_case <ro|part|cgns> [--if-mine]
    local mode=$1 rc
    shift
    if [[ $# -eq 0 ]]; then
      as_uid 65534 "$D/zandrel" load "$D/tamseld" || { echo "  65534's load failed"; return 1; }
      rm -f "$E/hold-cg.out"  # the last row's, read as this one's otherwise
      hold "$E/hold-cg.out" setpriv --reuid=65534 --regid=65534 --clear-groups
      grep -qx attached "$E/hold-cg.out" || { echo "  65534's client: $(cat "$E/hold-cg.out")"; return 1; }
    else
      "$D/zandrel" load "$D/tamseld" || { echo "  root's load failed"; return 1; }
    fi
    daemon_pid
    ns_run "$CG" "$mode" 0 unload "$@" 2>"$E/cg-unload.err"; rc=$?
    # Seen through a mount of a group, the hierarchy is looked at whole: nothing to go on past.
    if [[ $rc -ne 0 ]] || ! gone "$pid" "$pid_start" || ! empty_dir $RUN ||
      { [[ $mode != part ]] && ! grep -q "root's unload goes on from" "$E/cg-unload.err"; }; then
      echo "  answered $rc: $(cat "$E/cg-unload.err"); run folder: $(ls -A $RUN)"
      return 1
    fi
    if [[ $# -eq 0 ]]; then
      eventually grep -qx ended "$E/hold-cg.out" || { echo "  the client's session did not end"; return 1; }
      wait "${holders[-1]}" 2>/dev/null
    fi
  }
  user_unload_refused_case() {
    as_uid 65534 "$D/zandrel" load "$D/tamseld" || { echo "  65534's load failed"; return 1; }
    daemon_pid
    refused_with "may write its cgroup there (or it is not visible): refused" \
      ns_run "$CG" ro 65534 unload || return 1
    ! gone "$pid" "$pid_start" && [[ "$(stat_line)" == "$NAME (1.0.0d1)" ]] ||
      { echo "  the filter did not stay"; return 1; }
  }
  root_cleanup_refused_case() {
    mkdir -p $RUN
    echo 1 >$RUN/rp_filter.saved
    refused_with "a cleanup run would run in a cgroup the caller may write" \
      ns_run "$CG" ro 0 unload || return 1
    [[ -e $RUN/rp_filter.saved ]] || { echo "  the cleanup ran"; return 1; }
  }
  # From a group no mount here shows (nor one it can make), root's unload puts a killed daemon's
  # leftovers back, as root's load runs its daemon there: nothing tells that the caller may write
  # that group.
  root_cleanup_unseen_case() {
    mkdir -p $RUN
    echo 1 >$RUN/rp_filter.saved
    ns_run "$CG" none-nosysadmin 0 unload 2>"$E/cg-unseen.err" || { echo "  answered $?: $(cat "$E/cg-unseen.err")"; return 1; }
    grep -qF "root's unload goes on from that group, a cleanup run too" "$E/cg-unseen.err" ||
      { echo "  no note: $(cat "$E/cg-unseen.err")"; return 1; }
    [[ ! -e $RUN/rp_filter.saved ]] || { echo "  the cleanup did not run"; return 1; }
  }
  # The caller freezes the group root's unload runs in while it waits for the daemon's reply, and
  # thaws it once the daemon, which answered meanwhile, has ended: the wait goes on after the thaw
  # and takes that reply (0, the filter stopped), not an end of the wait read as no daemon. The
  # daemon is held stopped until the unload waits for it.
  # System calls a wait for a socket's reply sleeps in (recvfrom, recvmsg, poll, ppoll), and the
  # one a connect to a full backlog sleeps in.
  case $(uname -m) in
    x86_64) reply_waits="45 47 7 271" connect_waits=42 ;;
    aarch64) reply_waits="207 212 73" connect_waits=203 ;;
    *) reply_waits="" connect_waits="" ;;
  esac
  waits_in() {  # waits_in <pid> <system call numbers>: the zandrel there sleeps in such a call
    local nr
    [[ $(readlink "/proc/$1/exe") == "$D/zandrel" && $(proc_stat "$1") == S* ]] || return 1
    read -r nr _ <"/proc/$1/syscall" 2>/dev/null && [[ " $2 " == *" $nr "* ]]
  }
  # unload_waiting_in <calls> <stderr file>: root's unload from the caller's group, read-only
  # there, in the background (runner), until its zandrel (z) sleeps in one of the calls.
  unload_waiting_in() {
    ns_run "$CG" ro 0 unload 2>"$2" &
    runner=$!
    # The zandrel: the runner itself or its child, as the shell forks or execs.
    for _ in $(seq 600); do
      for z in "$runner" $(cat "/proc/$runner/task/$runner/children" 2>/dev/null) ""; do
        [[ -n $z ]] && waits_in "$z" "$1" && break
      done
      [[ -n $z ]] && break
      sleep 0.05
    done
  }
  root_unload_frozen_case() {
    local rc=- runner z=""
    as_uid 65534 "$D/zandrel" load "$D/tamseld" || { echo "  65534's load failed"; return 1; }
    daemon_pid
    kill -STOP "$pid"
    unload_waiting_in "$reply_waits" "$E/cg-frozen.err"
    if [[ -n $z ]] && as_uid 65534 sh -c "echo 1 >$CG/cgroup.freeze" && frozen "$CG"; then
      kill -CONT "$pid"
      eventually gone "$pid" "$pid_start"
      echo 0 >"$CG/cgroup.freeze"
      wait "$runner"; rc=$?
    else
      echo "  the unload never waited for the reply, or its group did not freeze"
      echo 0 >"$CG/cgroup.freeze"
      kill -CONT "$pid"
      wait "$runner"
      return 1
    fi
    if [[ $rc -ne 0 ]] || ! gone "$pid" "$pid_start" || ! empty_dir $RUN; then
      echo "  answered $rc: $(cat "$E/cg-frozen.err"); run folder: $(ls -A $RUN)"
      return 1
    fi
  }
  # The caller freezes that group while root's unload still waits to hand the daemon its command
  # (its admin backlog full, the daemon held stopped), for longer than the unload's 10 s wait; the
  # daemon then takes in its backlog and the group is thawed: the unload still asks it and answers
  # 0, the filter stopped.
  idle_answers() { [[ $(admin idle 2>/dev/null) =~ ^[0-9]+$ ]]; }
  root_unload_frozen_unsent_case() {
    local rc=- runner z="" since filler
    as_uid 65534 "$D/zandrel" load "$D/tamseld" || { echo "  65534's load failed"; return 1; }
    daemon_pid
    kill -STOP "$pid"
    python3 -c 'import socket, sys, time
held = []
while True:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET); s.setblocking(False)
    try:
        s.connect(sys.argv[1])
    except BlockingIOError:
        break
    held.append(s)
print("full", flush=True); time.sleep(600)' "$RUN/$NAME.admin" >"$E/filler.out" &
    filler=$!
    holders+=("$filler")
    for _ in $(seq 300); do [[ -s $E/filler.out ]] && break; sleep 0.05; done
    unload_waiting_in "$connect_waits" "$E/cg-unsent.err"
    since=$(now_ms)
    if [[ -n $z ]] && as_uid 65534 sh -c "echo 1 >$CG/cgroup.freeze" && frozen "$CG"; then
      # Past the unload's deadline, counted from before it was seen waiting.
      while (($(now_ms) - since < 10500)); do sleep 0.2; done
      kill "$filler"; wait "$filler" 2>/dev/null
      kill -CONT "$pid"
      # Answered after every connection queued before it: the backlog is taken in.
      eventually idle_answers
      echo 0 >"$CG/cgroup.freeze"
      wait "$runner"; rc=$?
    else
      echo "  the unload never waited to connect, or its group did not freeze: $(cat "$E/filler.out")"
      echo 0 >"$CG/cgroup.freeze"
      kill "$filler"; wait "$filler" 2>/dev/null
      kill -CONT "$pid"
      wait "$runner"
      return 1
    fi
    if [[ $rc -ne 0 ]] || ! eventually gone "$pid" "$pid_start" || ! empty_dir $RUN; then
      echo "  answered $rc: $(cat "$E/cg-unsent.err"); run folder: $(ls -A $RUN)"
      return 1
    fi
  }
  rows=("root's unload from the caller's delegated group, read-only there, stops its filter in use|root_unload_case ro"
    "root's unload from the caller's delegated group, seen through a mount of it (looked at whole), stops its filter in use|root_unload_case part"
    "root's unload from the caller's delegated group, no cgroup mounted there nor mountable, stops its filter in use|root_unload_case none-nosysadmin"
    "root's unload --if-mine from the caller's delegated group, read-only there, stops root's filter|root_unload_case ro --if-mine"
    "the caller's own unload from its delegated group, read-only there, stays refused|user_unload_refused_case"
    "root's unload from the caller's delegated group, read-only there, runs no cleanup|root_cleanup_refused_case"
    "root's unload from a group no cgroup mount shows, nor one it can make, puts a killed daemon's leftovers back|root_cleanup_unseen_case")
  [[ -n $has_cgns ]] &&
    rows+=("root's unload from a cgroup namespace made in the caller's delegated group stops its filter in use|root_unload_case cgns")
  if [[ -n $reply_waits ]]; then
    rows+=("root's unload from the caller's delegated group, frozen by the caller while it waits for the daemon's reply: 0 after the thaw, the filter stopped|root_unload_frozen_case"
      "root's unload from the caller's delegated group, frozen by the caller past its deadline before it has sent its command: 0 after the thaw, the filter stopped|root_unload_frozen_unsent_case")
  else
    echo "skip the frozen wait check: no table of this machine's system calls ($(uname -m))"
  fi
  check_rows "${rows[@]}"
fi

# Beside the v2 hierarchy, v1 controller hierarchies (a hybrid layout): a v1 freezer group
# delegated to the caller freezes its members, never the daemon, which is in a root-owned group
# of every v1 hierarchy mounted.
fz_root=$(awk '{ for (i = 7; i <= NF; i++) if ($i == "-") {
  if ($(i + 1) == "cgroup" && $4 == "/" && $(i + 3) ~ /(^|,)freezer(,|$)/) print $5; break } }' \
  /proc/self/mountinfo | head -1)
FZ=""
if [[ -z $fz_root ]]; then
  echo "skip the v1 freezer checks: no v1 freezer hierarchy here"
elif ! initial_cgroup_namespace; then
  echo "skip the v1 freezer checks: this test runs in a cgroup namespace"
elif ! FZP=$(mktemp -d "$fz_root/zandrel-test.XXXXXX" 2>/dev/null); then
  echo "skip the v1 freezer checks: $fz_root is not writable here"
else
  # In a root-owned group of this run's, as the v2 groups are.
  chmod 755 "$FZP"
  FZ=$FZP/caller
  mkdir "$FZ"
  chown -R 65534:65534 "$FZ"
  bash -c "echo \$\$ >'$FZ/cgroup.procs'; exec setpriv --reuid=65534 --regid=65534 --clear-groups sleep 600" &
  holders+=($!)
  check "load from the caller's own v1 freezer group answers 0" bash -c "echo \$\$ >'$FZ/cgroup.procs';
    exec setpriv --reuid=65534 --regid=65534 --clear-groups '$D/zandrel' load '$D/tamseld'"
  daemon_pid
  v1_groups_root_owned() {
    local id controllers path
    while IFS=: read -r id controllers path; do
      [[ $id == 0 ]] && continue
      [[ $path == /tamseld ]] || { echo "  $controllers: $path"; return 1; }
    done <"/proc/$pid/cgroup"
    [[ $(stat -c %u "$fz_root/tamseld") == 0 ]]
  }
  check "the daemon is in the root-owned group of every v1 hierarchy" v1_groups_root_owned
  check "the caller freezes its own v1 freezer group" as_uid 65534 sh -c "echo FROZEN >$FZ/freezer.state"
  check "the caller's v1 group is frozen" eventually grep -qx FROZEN "$FZ/freezer.state"
  check "the control answers while the caller's v1 group is frozen" \
    test "$(stat_line)" = "$NAME (1.0.0d1)"
  check "unload by the caller answers 0" as_uid 65534 "$D/zandrel" unload
  check "daemon gone after that unload" gone "$pid" "$pid_start"
  echo THAWED >"$FZ/freezer.state"
  kill "${holders[-1]}"; wait "${holders[-1]}" 2>/dev/null
fi

# The caller's terminal: ^Z does not stop the root zandrel, and ^C waits until the unload it cuts
# has cleaned up and let the lock go. The unload is held in the middle by an admin socket that
# accepts and never answers; the caller's shell runs it as a job of its own, as at a prompt.
accepting_admin() {  # accepting_admin <marker>: listens, accepts one connection, then says so
  : >"$E/admin.out"
  python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.bind(sys.argv[1]); s.listen(64); print("listening", flush=True); c, _ = s.accept()
open(sys.argv[2], "w").write("accepted"); time.sleep(600)' "$RUN/$NAME.admin" "$1" >"$E/admin.out" &
  holders+=($!)
  for _ in $(seq 300); do [[ -s $E/admin.out ]] && break; sleep 0.1; done
}
cat >"$E/terminal.py" <<'PY'
# terminal.py <zandrel> <marker> <admin pid>: runs "zandrel unload" as 65534, a job under a terminal;
# once the admin socket accepted, types ^Z and ^C, reports the process's state once SIGINT waits in
# it ("gone" when it ended), ends the admin socket and prints what the terminal showed.
import os, pty, select, signal, sys, time
zandrel, marker, admin = sys.argv[1], sys.argv[2], int(sys.argv[3])
pid, fd = pty.fork()
if pid == 0:
    # A shell's job: a process group of its own in the terminal's foreground.
    job = os.fork()
    if job == 0:
        os.setpgid(0, 0)
        os.execvp("setpriv", ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              zandrel, "unload"])
    os.setpgid(job, job)
    os.tcsetpgrp(0, job)
    status = os.waitpid(job, 0)[1]
    end = (f"signal {os.WTERMSIG(status)}" if os.WIFSIGNALED(status)
           else f"exit {os.WEXITSTATUS(status)}")
    os.write(1, f"end {end}\n".encode())
    os._exit(0)
out = b""
def pump(timeout):
    global out
    if select.select([fd], [], [], timeout)[0]:
        try:
            out += os.read(fd, 4096)
        except OSError:
            return False
    return True
deadline = time.monotonic() + 20
while not os.path.getsize(marker) and time.monotonic() < deadline:
    pump(0.02)
z = next((int(c) for c in open(f"/proc/{pid}/task/{pid}/children").read().split()
          if os.readlink(f"/proc/{c}/exe") == zandrel), None)
os.write(fd, b"\x1a")
os.write(fd, b"\x03")
state = "gone"
deadline = time.monotonic() + 10
while z and time.monotonic() < deadline:
    try:
        fields = dict(l.split(":", 1) for l in open(f"/proc/{z}/status").read().splitlines())
    except (FileNotFoundError, ProcessLookupError):
        break
    if fields["State"].split()[0] == "Z":
        break
    pending = int(fields["SigPnd"], 16) | int(fields["ShdPnd"], 16)
    if pending & (1 << (signal.SIGINT - 1)):
        state = fields["State"].split()[0]
        break
    pump(0.01)
print("state", state, flush=True)
os.kill(admin, signal.SIGTERM)
# The job's end, 30 s at most: a zandrel left stopped never ends, and is killed.
deadline = time.monotonic() + 30
while pump(0.1) and not os.waitpid(pid, os.WNOHANG)[0]:
    if time.monotonic() > deadline:
        print("end none: killed", flush=True)
        if z:
            os.kill(z, signal.SIGKILL)
        deadline = float("inf")
while pump(0):
    pass
print(out.decode(errors="replace").replace("\r", ""), flush=True)
PY
terminal_case() {
  local out
  mkdir -p $RUN
  : >"$E/accepted"
  accepting_admin "$E/accepted"
  out=$(python3 "$E/terminal.py" "$D/zandrel" "$E/accepted" "${holders[-1]}" 2>&1)
  kill "${holders[-1]}" 2>/dev/null; wait "${holders[-1]}" 2>/dev/null
  rm -f "$RUN/$NAME.admin"
  # Running or asleep with ^C held (not stopped, not ended), then ended by that ^C once done.
  if ! grep -qE '^state [RSD]$' <<<"$out" || ! grep -qE 'end signal 2$' <<<"$out" ||
    [[ -e $RUN/zandrel.lock ]]; then
    echo "  $out" | head -20; ls -A $RUN; return 1
  fi
}
check "^Z and ^C in the caller's terminal do not cut an unload half way" terminal_case
check "a load after that answers 0" "$D/zandrel" load "$D/tamseld"
check "an unload after that answers 0" unload_until_done

# A caller that stops reading its stderr (a full pipe; a terminal stopped by ^S is the same) must
# not keep the lock: nothing is written to it, by zandrel or its cleanup run, until the lock is let
# go. Playing the hostile user: another uid's refused unload of 65534's filter, and the owner's
# unload whose cleanup run reports a setting it restored; then root's unload must not wait.
cat >"$E/full_stderr.py" <<'PY'
# full_stderr.py <command...>: runs it with stderr a full pipe; once a process writing to that pipe
# waits on it, says "blocked"; after a line on stdin drains the pipe and prints the exit status and
# what was written.
import fcntl, os, subprocess, sys, time
r, w = os.pipe()
fcntl.fcntl(w, fcntl.F_SETFL, os.O_NONBLOCK)
filler = 0
try:
    while True:
        filler += os.write(w, b"x" * 4096)
except BlockingIOError:
    pass
fcntl.fcntl(w, fcntl.F_SETFL, 0)
pipe = os.readlink(f"/proc/self/fd/{w}")
p = subprocess.Popen(sys.argv[1:], stderr=w, stdin=subprocess.DEVNULL)
os.close(w)
def writer_blocked():
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if (os.readlink(f"/proc/{pid}/fd/2") == pipe and
                    open(f"/proc/{pid}/wchan").read().endswith("pipe_write")):
                return True
        except OSError:
            pass
    return False
deadline = time.monotonic() + 20
while not writer_blocked() and p.poll() is None and time.monotonic() < deadline:
    time.sleep(0.01)
print("blocked" if writer_blocked() else "not blocked", flush=True)
sys.stdin.readline()
out = b""
while True:
    chunk = os.read(r, 65536)
    if not chunk:
        break
    out += chunk
print("exit", p.wait(), out[filler:].decode(errors="replace").replace("\n", " "), flush=True)
PY
full_stderr_case() {  # full_stderr_case <uid> <its exit status> <its message>: its unload
  local uid=$1 status=$2 expected=$3 rc=- blocked out
  coproc HOSTILE {
    python3 "$E/full_stderr.py" setpriv --reuid="$uid" --regid="$uid" --clear-groups \
      "$D/zandrel" unload
  }
  local hostile=$HOSTILE_PID
  read -r -t 30 blocked <&"${HOSTILE[0]}"
  [[ $blocked == blocked ]] && { "$D/zandrel" unload 2>"$E/root-unload.err"; rc=$?; }
  echo >&"${HOSTILE[1]}"
  read -r -t 30 out <&"${HOSTILE[0]}"
  wait "$hostile" 2>/dev/null
  if [[ $rc != 0 || $out != "exit $status "*"$expected"* ]] || ! empty_dir $RUN; then
    echo "  the hostile zandrel: $blocked, '$out'; root's unload answered $rc" \
      "($(cat "$E/root-unload.err" 2>/dev/null))"
    ls -A $RUN
    return 1
  fi
}
check "load as 65534 answers 0" as_uid 65534 "$D/zandrel" load "$D/tamseld"
check "another uid's unload with a full stderr keeps no lock" full_stderr_case 1234 1 \
  "owned by another user"
unload_until_done
mkdir -p $RUN
echo 1 >$RUN/rp_filter.saved
check "the owner's cleanup run with a full stderr keeps no lock" full_stderr_case 65534 0 \
  "rp_filter restored to 1"

# Two loads at once, by one user or two, 0, 2 and 5 ms apart: afterwards exactly one filter runs
# (the first load's, never stopped by the second), the same user's second load answers 0 and
# another user's "owned by another user". Each caller lives on after its load, as an app does
# (the filter goes with its callers).
race_load() {  # race_load <uid> <a|b>: the caller's pid in race_pid; "rc N" ends its output
  setpriv --reuid="$1" --regid="$1" --clear-groups bash -c \
    '"$0" load "$1"; echo "rc $?"; exec sleep 600' "$D/zandrel" "$D/tamseld" >"$E/race-$2.out" 2>&1 &
  race_pid=$!
  holders+=("$race_pid")
}
race_rc() { sed -n 's/^rc //p' "$E/race-$1.out"; }
# Both loads have answered (read at each try, not once when `eventually` is called).
race_answered() { [[ -n $(race_rc a) && -n $(race_rc b) ]]; }
race() {  # race <uid A> <uid B> <ms apart> <rounds>
  local a=$1 b=$2 ms=$3 round pa pb ra rb owner loser_out winner_rc loser_rc
  for round in $(seq "$4"); do
    race_load "$a" a
    pa=$race_pid
    [[ $ms -ne 0 ]] && sleep "0.00$ms"
    race_load "$b" b
    pb=$race_pid
    eventually race_answered
    ra=$(race_rc a) rb=$(race_rc b)
    owner=$(stat -c %u $RUN/$NAME.sock 2>/dev/null)
    if [[ $(our_daemons) -ne 1 || "$(stat_line)" != "$NAME (1.0.0d1)" ]]; then
      echo "  round $round: $(our_daemons) filter(s) run, answers '$(stat_line)' (loads: $ra $rb)"
      return 1
    fi
    if [[ $a -eq $b ]]; then
      if [[ $ra -ne 0 || $rb -ne 0 ]]; then
        echo "  round $round: loads answered $ra and $rb"; cat "$E"/race-?.out; return 1
      fi
    else
      if [[ $owner == "$a" ]]; then winner_rc=$ra loser_rc=$rb loser_out=$E/race-b.out
      else winner_rc=$rb loser_rc=$ra loser_out=$E/race-a.out; fi
      if [[ $winner_rc -ne 0 || $loser_rc -ne 1 ]] || ! grep -q "owned by another user" "$loser_out"; then
        echo "  round $round: owner $owner, loads answered $ra and $rb"; cat "$E"/race-?.out; return 1
      fi
    fi
    unload_until_done || { echo "  round $round: unload failed"; return 1; }
    kill "$pa" "$pb" 2>/dev/null; wait "$pa" "$pb" 2>/dev/null
    if [[ $(our_daemons) -ne 0 ]] || ! empty_dir $RUN; then echo "  round $round: not unloaded"; return 1; fi
  done
}
for pair in "65534 65534 one user" "65534 1234 two users"; do
  read -r a b who <<<"$pair"
  for ms in 0 2 5; do
    check "two loads $ms ms apart, $who: one filter, the right answers" race "$a" "$b" "$ms" 4
  done
done

# A stale pid file naming another user's process that calls itself tamseld. A load whose daemon
# ends at once (an admin socket listens that never answers: "already running"; the pid file stays)
# reports "did not answer" once the control has not come by its deadline, and an unload that finds
# nothing answering cleans up; neither signals that process, with or without pidfd_open.
mkdir -p "$E/fake"
cp "$(command -v sleep)" "$E/fake/tamseld"
silent_admin() {  # a listening admin socket that never accepts, until killed
  python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
s.bind(sys.argv[1]); s.listen(64); print("listening", flush=True); time.sleep(600)' \
    "$RUN/$NAME.admin" >"$E/silent.out" &
  holders+=($!)
  for _ in $(seq 300); do [[ -s $E/silent.out ]] && break; sleep 0.1; done
}
stale_pid_case() {  # stale_pid_case <runner...>: runs load and unload through the runner
  local victim rc
  setpriv --reuid=1234 --regid=1234 --clear-groups "$E/fake/tamseld" 600 &
  victim=$!
  holders+=("$victim")
  mkdir -p $RUN
  echo "$victim" >$RUN/tamseld.pid
  : >"$E/silent.out"
  silent_admin
  "$@" "$D/zandrel" load "$D/tamseld" 2>"$E/stale.err"; rc=$?
  kill "${holders[-1]}"; wait "${holders[-1]}" 2>/dev/null
  rm -f "$RUN/$NAME.admin"
  if [[ $rc -ne 1 ]] || ! grep -q "did not answer" "$E/stale.err" || gone "$victim"; then
    echo "  load answered $rc ($(cat "$E/stale.err")); victim gone: $(gone "$victim" && echo yes)"
    return 1
  fi
  "$@" "$D/zandrel" unload 2>/dev/null; rc=$?
  if [[ $rc -ne 0 ]] || gone "$victim"; then echo "  unload answered $rc; victim gone: $(gone "$victim" && echo yes)"; return 1; fi
  kill "$victim"; wait "$victim" 2>/dev/null
  empty_dir $RUN || { echo "  run folder not empty: $(ls -A $RUN)"; return 1; }
}
check "a stale pid is never signalled (load and unload by another user)" stale_pid_case as_uid 65534
check "a stale pid is never signalled (without pidfd_open)" stale_pid_case "$D/no-pidfd"

# An install folder whose parent a user owns is refused: that user could swap the folder between
# the check and the exec.
U=$(mktemp -d /run/zandrel-user.XXXXXX)
mkdir "$U/bin"
cp "$D/zandrel" "$D/tamseld" "$U/bin/"
chmod 755 "$U/bin" "$U/bin/"*
chown nobody "$U"
check "install folder under a user-owned parent refused" \
  bash -c "! '$U/bin/zandrel' load '$U/bin/tamseld' 2>/dev/null && test -z \"\$('$D/tamselstat' -l -b $NAME)\""
rm -rf "$U"

if [[ $failures -ne 0 ]]; then echo "$failures check(s) failed"; exit 1; fi
echo "all checks passed"
