#!/usr/bin/env bash
# Runs a test program inside a fresh private mDNS network (see testnet.sh): the program runs in
# the "host" namespace with that side's system bus, and learns the rest from TESTNET_*
# variables. The network is torn down however the program ends.
#
#   run-in-testnet.sh PROGRAM [ARGS...]
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
[ $# -ge 1 ] || {
    echo "usage: $0 PROGRAM [ARGS...]" >&2
    exit 2
}
program=$(realpath "$1")
shift

# A run killed outright (a ctest time-out) cannot clean up after itself: its network is
# removed by the next run, once the run that made it has gone.
for stale in /tmp/ostrilo-testnet.*; do
    [ -f "$stale/owner" ] || continue
    owner=$(cat "$stale/owner")
    [[ "$owner" =~ ^[0-9]+$ ]] && kill -0 "$owner" 2>/dev/null && continue
    "$here/testnet.sh" stop "$stale" || true
done

dir=$(mktemp -d /tmp/ostrilo-testnet.XXXXXX)
echo $$ >"$dir/owner"
cleanup() {
    "$here/testnet.sh" stop "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$here/testnet.sh" start "$dir" || exit 1
set -a
# shellcheck disable=SC1091
source "$dir/env"
set +a
export TESTNET_SCRIPT="$here/testnet.sh"
export DBUS_SYSTEM_BUS_ADDRESS="$TESTNET_HOST_BUS"

ip netns exec "$TESTNET_HOST_NS" "$program" "$@"
