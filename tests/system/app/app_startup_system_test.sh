#!/usr/bin/env bash
# The installed application's first start as root, in its own network namespace and filter run
# folder, under Xvfb: the install's libexec/gelmora starts out closed, its loader without the
# set-user-id bit; the first start makes the loader root-owned 4755 and the folder 0755, loads
# the filter, shows its window and unloads the filter as it ends; a second copy hands over and
# ends with 0, leaving the first copy's filter daemon as it was; a copy installed below a
# non-ASCII folder ends with 1; a copy whose filter does not come up ends with its alert and 1.
# Usage: app_startup_system_test.sh GELMORA ZANDREL TAMSELD TAMSELSTAT TUNNEL RUNNER RESOURCES
set -euo pipefail
if ((EUID != 0)); then
  echo "[  SKIPPED ] needs root: owners of the installed tools, netfilter in a namespace"
  exit 0
fi
for tool in ip xvfb-run; do
  command -v "$tool" >/dev/null || { echo "[  SKIPPED ] $tool is not installed"; exit 0; }
done
gelmora=$1 zandrel=$2 tamseld=$3 tamselstat=$4 tunnel=$5 runner=$6 resources=$7

ns=gelmora-app-$$
# The loader accepts only a chain of root-owned folders not writable by others: not below /tmp.
work=$(mktemp -d /run/gelmora-app-test.XXXXXX)
first=
fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() {
  # The running copy ends on SIGTERM (stops acceleration, exits 0); its X server goes with it.
  for p in $(pgrep -f -x "$work/prefix/bin/gelmora" || true); do kill "$p" 2>/dev/null || true; done
  if [[ -n "$first" ]]; then wait "$first" 2>/dev/null || true; fi
  ip netns exec "$ns" env -i TAMSEL_RUN_DIR="$work/tamsel" "$work/prefix/libexec/gelmora/zandrel" \
    unload >/dev/null 2>&1 || true
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up

install_to() {
  local p=$1
  mkdir -p "$p/bin" "$p/libexec/gelmora" "$p/share/gelmora"
  cp "$gelmora" "$p/bin/gelmora"
  cp "$zandrel" "$tamseld" "$tamselstat" "$tunnel" "$runner" "$p/libexec/gelmora/"
  cp "$resources/area_isp.txt" "$resources/logo.png" "$p/share/gelmora/"
  # As an unpacked archive leaves it: the tools root's without the set-user-id bit, the folder
  # closed. (The fix refuses a folder that is not root's or that others may write, and, as root
  # starts the app here, a tool of any other user: that user wrote what is in it.)
  chmod 0700 "$p/libexec/gelmora"
  chmod 0755 "$p/libexec/gelmora/"*
}
prefix=$work/prefix
install_to "$prefix"
mkdir -p "$work/home"/{config,data,cache,keychain}
mkdir -m 0700 "$work/home/runtime"
mkdir -m 0755 "$work/tamsel"

# run PROGRAM ARGS...: the program in the namespace under its own X server, with private folders.
run() {
  ip netns exec "$ns" env XDG_CONFIG_HOME="$work/home/config" XDG_DATA_HOME="$work/home/data" \
    XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/home/runtime" \
    GELMORA_KEYCHAIN_DIR="$work/home/keychain" TAMSEL_RUN_DIR="$work/tamsel" \
    QTWEBENGINE_DISABLE_SANDBOX=1 QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
}

echo "first start: owners fixed, filter loaded, window shown"
run "$prefix/bin/gelmora" --smoke >"$work/first.log" 2>&1 || { cat "$work/first.log"; fail "first start"; }
grep -q "main window shown" "$work/first.log" || { cat "$work/first.log"; fail "no window"; }
[[ $(stat -c '%u %a' "$prefix/libexec/gelmora/zandrel") == "0 4755" ]] ||
  fail "zandrel is $(stat -c '%u %a' "$prefix/libexec/gelmora/zandrel")"
[[ $(stat -c '%u %a' "$prefix/libexec/gelmora") == "0 755" ]] ||
  fail "libexec/gelmora is $(stat -c '%u %a' "$prefix/libexec/gelmora")"
# Loaded for the run, and unloaded by its way out: the filter serves only the user who loaded it.
grep -q "驱动安装成功" "$work/first.log" || { cat "$work/first.log"; fail "the filter never loaded"; }
grep -q "the filter loaded at start-up unloaded" "$work/first.log" ||
  { cat "$work/first.log"; fail "the filter was not unloaded at the end"; }
listed=$(ip netns exec "$ns" env TAMSEL_RUN_DIR="$work/tamsel" \
  "$prefix/libexec/gelmora/tamselstat" -l -b cn.pelmoor.tamsel || true)
[[ -z "$listed" ]] || fail "tamselstat still lists the filter after the end: $listed"

echo "second copy: hands over to the first and ends with 0"
run "$prefix/bin/gelmora" >"$work/running.log" 2>&1 &
first=$!
# It listens while its reload may still run: the reload is over once it logs the load.
reloaded() { grep -q "驱动安装成功" "$work/running.log"; }
for _ in $(seq 300); do
  [[ -S "$work/home/runtime/cn.gelmoras.Gelmoras2.socket" ]] && reloaded && break
  kill -0 "$first" 2>/dev/null || { cat "$work/running.log"; fail "the first copy ended"; }
  sleep 0.1
done
[[ -S "$work/home/runtime/cn.gelmoras.Gelmoras2.socket" ]] || fail "the first copy never listened"
reloaded || { cat "$work/running.log"; fail "the first copy never loaded the filter"; }
# The daemon the first copy loaded must outlive the second copy.
daemon() { cat "$work/tamsel/tamseld.pid" 2>/dev/null || true; }
daemon_before=$(daemon)
[[ -n "$daemon_before" ]] || fail "no filter daemon runs beside the first copy"
status=0
run "$prefix/bin/gelmora" --smoke >"$work/second.log" 2>&1 || status=$?
((status == 0)) || { cat "$work/second.log"; fail "second copy ended with $status"; }
grep -q "another copy runs" "$work/second.log" || { cat "$work/second.log"; fail "second copy ran"; }
kill -0 "$first" || fail "the first copy did not survive"
# A second copy never reloads the filter under the first.
grep -q "argv\[0\]\|测试权限" "$work/second.log" && { cat "$work/second.log"; fail "second copy ran the checks"; }
[[ $(daemon) == "$daemon_before" ]] && kill -0 "$daemon_before" ||
  fail "the filter daemon changed under the first copy: $daemon_before -> $(daemon)"
# SIGTERM (the session's end) stops it with 0.
app=$(pgrep -f -x "$prefix/bin/gelmora") || fail "no running copy found"
kill -TERM $app
status=0
wait "$first" || status=$?
first=
((status == 0)) || { cat "$work/running.log"; fail "the first copy ended with $status on SIGTERM"; }

echo "non-ASCII install folder: alert and 1"
other=$work/游戏
install_to "$other"
status=0
run "$other/bin/gelmora" --smoke >"$work/ascii.log" 2>&1 || status=$?
((status == 1)) || { cat "$work/ascii.log"; fail "non-ASCII start ended with $status"; }
grep -q "仅支持英文目录" "$work/ascii.log" || { cat "$work/ascii.log"; fail "no alert"; }

echo "the same alert waiting for a click: SIGTERM closes it and the program ends with 0"
run "$other/bin/gelmora" >"$work/alert.log" 2>&1 &
first=$!
for _ in $(seq 600); do
  grep -q "start-up alert shown" "$work/alert.log" && break
  kill -0 "$first" 2>/dev/null || { cat "$work/alert.log"; fail "ended before its alert"; }
  sleep 0.1
done
grep -q "start-up alert shown" "$work/alert.log" || { cat "$work/alert.log"; fail "no alert shown"; }
app=$(pgrep -f -x "$other/bin/gelmora") || fail "no copy with the alert found"
kill -TERM $app
# Ended within 10 s, or the alert held it.
for _ in $(seq 100); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && { cat "$work/alert.log"; fail "SIGTERM did not end it during the alert"; }
status=0
wait "$first" || status=$?
first=
((status == 0)) || { cat "$work/alert.log"; fail "ended with $status on SIGTERM during the alert"; }
echo "a filter that does not come up: its alert and 1, though the reload ran beside the toolkit's start"
broken=$work/broken
install_to "$broken"
printf '#!/bin/sh\nexit 1\n' >"$broken/libexec/gelmora/tamseld"
status=0
run "$broken/bin/gelmora" --smoke >"$work/broken.log" 2>&1 || status=$?
((status == 1)) || { cat "$work/broken.log"; fail "a start without its filter ended with $status"; }
grep -q "start-up alert: 安装加速引擎失败" "$work/broken.log" ||
  { cat "$work/broken.log"; fail "no load alert"; }
grep -q "main window shown" "$work/broken.log" && { cat "$work/broken.log"; fail "window shown"; }
echo "PASS"
