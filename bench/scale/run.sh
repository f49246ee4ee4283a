#!/usr/bin/env bash
# The application at scale, measured from outside:
#
#   bash bench/scale/run.sh [BUILD_DIR] [COUNT...]     (default: build/bench 100 300 1000)
#   SCALE_HEAP=1 bash bench/scale/run.sh ...           also glibc's heap figures (through gdb)
#   SCALE_APP_PREFIX="perf record -g" bash ...          the application under another command
#   SCALE_HEAPTRACK=/tmp/h bash bench/scale/run.sh ...  heaptrack joins once the application idles:
#                                                       what it still holds at the end came with the devices
#   SCALE_SETTLED=60 bash bench/scale/run.sh ...        only the settled-network figure: the devices
#                                                       announced 60 s before the application and
#                                                       avahi-browse start together
#   SCALE_DEVICE_CPUS=4-7 taskset -c 0-3 bash ...       the device side (its avahi-daemon, the OCP.1
#                                                       ports) on cores of its own, as on a real network
#   SCALE_HEARTBEAT_CPUS=3 bash ...                     the stall probe's requests from a core of their
#                                                       own, so that their own wait for a core does not
#                                                       count as the application's stall
#
# For each COUNT, a fresh private mDNS network (scripts/testnet), a private X server with a
# window manager and a private session bus; the real ostrilo-manager of BUILD_DIR in the host
# namespace; COUNT "_oca._tcp." QYRA instances announced at once from one Avahi client on the
# device side, each answered by its own OCP.1 port there (bench/scale/ScaleDevices.cpp).
# scale_bench (ScaleBench.cpp) reads the application's log, `avahi-browse -r` (the anchor) and
# plain avahi-browse on the same daemon, a page-file request
# every 20 ms and /proc, and prints the figures; this script prints the table with the goals
# beside it. It reports: it does not fail on a missed goal. Needs root (network namespaces).
# Each run's logs (application, avahi-browse, device side) stay in a folder it names.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

# Inside the session: a window manager on the private display, then the driver.
if [ "${1:-}" = "--inside" ]; then
    build=$2
    count=$3
    openbox >"$SCALE_WORK_DIR/openbox.log" 2>&1 &
    wm=$!
    # The device side stands for a thousand machines of their own: on cores apart from the
    # application's, its daemon's load does not show as the application's stalls.
    if [ -n "${SCALE_DEVICE_CPUS:-}" ]; then
        taskset -a -p -c "$SCALE_DEVICE_CPUS" "$(cat "$TESTNET_DIR/device/avahi.pid")" >/dev/null
    fi
    sleep 1
    status=0
    "$build/bench/scale/scale_bench" "$build/src/app/ostrilo-manager" "$build/bench/scale/scale_devices" "$count" \
        ${SCALE_HEAP:+--heap} || status=$?
    kill "$wm" 2>/dev/null || true
    wait "$wm" 2>/dev/null || true
    exit $status
fi

build=$(cd "${1:-build/bench}" && pwd)
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100 300 1000)

if [ "$(id -u)" -ne 0 ]; then
    echo "bench/scale: skipped, needs root (network namespaces)"
    exit 0
fi
for file in src/app/ostrilo-manager bench/scale/scale_bench bench/scale/scale_devices; do
    [ -x "$build/$file" ] || {
        echo "bench/scale: $build/$file not built" >&2
        exit 1
    }
done
for tool in xvfb-run openbox xdotool xmessage avahi-browse dbus-run-session stdbuf; do
    command -v "$tool" >/dev/null || {
        echo "bench/scale: $tool is missing (scripts/install-deps.sh)" >&2
        exit 1
    }
done

logs=$(mktemp -d /tmp/ostrilo-scale.XXXXXX)
rows=()
for count in "${counts[@]}"; do
    export SCALE_WORK_DIR="$logs/$count"
    mkdir -p "$SCALE_WORK_DIR"
    echo "== $count devices"
    out=$("$source_dir/scripts/testnet/run-in-testnet.sh" /usr/bin/dbus-run-session -- \
        xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
        bash "$here/run.sh" --inside "$build" "$count" 2>"$SCALE_WORK_DIR/driver.stderr") || true
    echo "$out" | grep -v '^row,' || true
    row=$(echo "$out" | grep '^row,' || true)
    if [ -z "$row" ]; then
        echo "bench/scale: no figures for $count devices (see $SCALE_WORK_DIR)"
        cat "$SCALE_WORK_DIR/driver.stderr" >&2 || true
    else
        rows+=("$row")
    fi
done

echo
echo "Logs: $logs"
printf '%s\n' "${rows[@]}" | awk -F, '
  function s(v) { return v < 0 ? "not all" : sprintf("%.2f s", v) }
  function ratio(a, b) { return (a < 0 || b <= 0) ? "-" : sprintf("%.2f", a / b) }
  BEGIN {
    print "| devices | listed after publishing | avahi-browse -r: resolved what it resolves (resolved / failed) | avahi-browse: all seen | listed / anchor -r | listed / avahi-browse | all names read | longest name wait after listing | longest main-loop stall: arriving / probing / activation | resident memory per device | activation: listed / named again | goals met: listed, names, stall, memory |"
    print "|---|---|---|---|---|---|---|---|---|---|---|---|"
  }
  function mark(ok) { return ok ? "yes" : "no" }
  $1 == "row" {
    stall = $7; if ($8 > stall) stall = $8; if ($9 > stall) stall = $9
    printf "| %d | %s | %s (%d / %d) | %s | %s | %s | %s | %s (%d later than 5 s) | %.0f / %.0f / %.0f ms (idle request %.1f ms) | %+.0f KiB | %s / %s | %s, %s, %s, %s |\n",
      $2, s($4), s($16), $17, $18, s($3), ratio($4, $16), ratio($4, $3),
      ($5 < 0 ? sprintf("only %d named", $15) : s($5)), s($6), $12, $7, $8, $9, $11, $10, s($13), s($14),
      mark($4 >= 0 && $16 >= 0 && $4 <= $16), mark($5 >= 0 && $12 == 0 && $6 <= 5), mark(stall <= 50), mark($10 <= 10)
  }
  END {
    print ""
    print "Goals: every device listed no later than avahi-browse -r (on the same daemon, in the same run)"
    print "has resolved what it resolves; every name within 5 s of listing; no stall over 50 ms; at most"
    print "10 KiB per device. avahi-browse (names only) is the limit."
  }'
