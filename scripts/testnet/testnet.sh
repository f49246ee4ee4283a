#!/usr/bin/env bash
# A private mDNS network for tests: two network namespaces ("host", where the program under
# test runs, and "device", where test devices publish and listen) joined by a veth pair, each
# with its own D-Bus system bus and avahi-daemon. Nothing touches the machine's own
# interfaces, and stop removes exactly what start made (recorded in the state directory).
#
#   testnet.sh start DIR            build the network; DIR/env holds what tests need
#   testnet.sh stop DIR             tear down everything recorded in DIR, then remove DIR
#   testnet.sh add-stranger DIR     add a second link from the host namespace to a "stranger"
#                                   namespace with its own bus and avahi-daemon; the host's
#                                   daemon does not use it (allow-interfaces names the first
#                                   link only). Does nothing when there is one already.
#   testnet.sh stop-avahi DIR SIDE  stop one side's avahi-daemon (SIDE: host | device)
#   testnet.sh start-avahi DIR SIDE [LINE...]
#                                   start it again and wait until it is ready; each LINE (e.g.
#                                   "objects-per-client-max=3") is added to its [server]
#                                   section, replacing the lines of an earlier start
#   testnet.sh pause-avahi DIR SIDE freeze one side's avahi-daemon (SIGSTOP): it keeps its bus
#                                   name and connections but answers nothing
#   testnet.sh resume-avahi DIR SIDE let it run on (SIGCONT)
#
# Needs root, iproute2, dbus-daemon and avahi-daemon.
set -euo pipefail

HOST_ADDR=198.51.100.1
DEVICE_ADDR=198.51.100.2
STRANGER_HOST_ADDR=203.0.113.1
STRANGER_ADDR=203.0.113.2

die() {
    echo "testnet: $*" >&2
    exit 1
}

# A recorded PID is only signalled while it still runs the program we started.
pid_runs() { # pidfile program
    local pid
    [ -f "$1" ] || return 1
    pid=$(cat "$1" 2>/dev/null) || return 1
    [[ "$pid" =~ ^[0-9]+$ ]] || return 1
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$2" ]
}

stop_pid() { # pidfile program
    local pid i
    pid_runs "$1" "$2" || {
        rm -f "$1"
        return 0
    }
    pid=$(cat "$1")
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 50); do
        pid_runs "$1" "$2" || break
        sleep 0.1
    done
    pid_runs "$1" "$2" && kill -KILL "$pid" 2>/dev/null || true
    rm -f "$1"
}

side_ns() { # DIR SIDE
    cat "$1/$2/netns"
}

write_dbus_config() { # side dir
    cat >"$1/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$1/system_bus_socket</listen>
  <pidfile>$1/dbus.pid</pidfile>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
  <includedir>/etc/dbus-1/system.d</includedir>
</busconfig>
EOF
}

write_avahi_config() { # side dir, interface, host name, extra [server] lines
    cat >"$1/avahi.conf" <<EOF
[server]
host-name=$3
use-ipv4=yes
use-ipv6=yes
allow-interfaces=$2
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=10000
$4
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
[reflector]
enable-reflector=no
[rlimits]
EOF
}

start_dbus() { # side dir
    local dir=$1 ns
    ns=$(cat "$dir/netns")
    rm -f "$dir/dbus.pid" "$dir/system_bus_socket"
    ip netns exec "$ns" dbus-daemon --config-file="$dir/dbus.conf" --fork --nosyslog
    for _ in $(seq 1 50); do
        [ -S "$dir/system_bus_socket" ] && pid_runs "$dir/dbus.pid" /usr/bin/dbus-daemon && return 0
        sleep 0.1
    done
    die "dbus-daemon did not start in $ns"
}

avahi_ready() { # side dir
    local reply
    reply=$(DBUS_SYSTEM_BUS_ADDRESS="unix:path=$1/system_bus_socket" timeout 2 dbus-send --system --print-reply \
        --dest=org.freedesktop.Avahi / org.freedesktop.Avahi.Server.GetState 2>/dev/null) || return 1
    grep -q "int32 2" <<<"$reply"
}

# The side's configuration as written at start, with extra [server] lines.
configure_avahi() { # side dir, extra lines...
    local dir=$1
    shift
    [ -f "$dir/avahi.conf.base" ] || cp "$dir/avahi.conf" "$dir/avahi.conf.base"
    {
        sed -n '0,/^\[server\]$/p' "$dir/avahi.conf.base"
        local line
        for line in "$@"; do
            [[ "$line" =~ ^[a-z0-9-]+=[A-Za-z0-9.-]*$ ]] || die "bad avahi option '$line'"
            echo "$line"
        done
        sed '0,/^\[server\]$/d' "$dir/avahi.conf.base"
    } >"$dir/avahi.conf.new"
    mv "$dir/avahi.conf.new" "$dir/avahi.conf"
}

signal_avahi() { # side dir, signal
    pid_runs "$1/avahi.pid" /usr/sbin/avahi-daemon || die "avahi-daemon does not run in $1"
    kill "-$2" "$(cat "$1/avahi.pid")"
}

start_avahi() { # side dir
    local dir=$1 ns
    ns=$(cat "$dir/netns")
    mkdir -p "$dir/avahi-run" /run/avahi-daemon
    rm -f "$dir/avahi-run/pid" "$dir/avahi-run/socket"
    # avahi-daemon keeps its pid file and socket at a fixed path: each daemon gets its own
    # directory there, bind-mounted inside the mount namespace that `ip netns exec` creates.
    DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system_bus_socket" setsid ip netns exec "$ns" sh -c \
        'mount --bind "$1/avahi-run" /run/avahi-daemon && exec avahi-daemon -f "$1/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title' \
        sh "$dir" >"$dir/avahi.log" 2>&1 </dev/null &
    echo $! >"$dir/avahi.pid"
    for _ in $(seq 1 100); do
        if avahi_ready "$dir"; then
            return 0
        fi
        sleep 0.1
    done
    cat "$dir/avahi.log" >&2 || true
    die "avahi-daemon did not become ready in $ns"
}

stop_avahi() { # side dir
    # A frozen daemon (pause-avahi) would hear its TERM only once it runs again.
    if pid_runs "$1/avahi.pid" /usr/sbin/avahi-daemon; then
        kill -CONT "$(cat "$1/avahi.pid")" 2>/dev/null || true
    fi
    stop_pid "$1/avahi.pid" /usr/sbin/avahi-daemon
}

cmd_start() {
    local dir=$1 id
    [ "$(id -u)" -eq 0 ] || die "needs root"
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    id=$(printf '%05d' $(($$ % 100000)))
    mkdir -p "$dir/host" "$dir/device"
    echo "ostr-h$id" >"$dir/host/netns"
    echo "ostr-d$id" >"$dir/device/netns"
    echo "veh$id" >"$dir/host/interface"
    echo "ved$id" >"$dir/device/interface"
    # Recorded before it exists, so that stop removes a half-built network too.
    local hns dns hif dif
    hns=$(cat "$dir/host/netns")
    dns=$(cat "$dir/device/netns")
    hif=$(cat "$dir/host/interface")
    dif=$(cat "$dir/device/interface")
    ip netns add "$hns" && touch "$dir/host/netns.created"
    ip netns add "$dns" && touch "$dir/device/netns.created"
    ip link add "$hif" netns "$hns" type veth peer name "$dif" netns "$dns"
    ip -n "$hns" link set lo up
    ip -n "$dns" link set lo up
    ip -n "$hns" addr add "$HOST_ADDR/24" dev "$hif"
    ip -n "$dns" addr add "$DEVICE_ADDR/24" dev "$dif"
    ip -n "$hns" link set "$hif" multicast on up
    ip -n "$dns" link set "$dif" multicast on up

    dbus-uuidgen --ensure
    write_dbus_config "$dir/host"
    write_dbus_config "$dir/device"
    # The host side keeps Avahi's default limits, as a desktop has them; the device side has
    # room for scale runs (a thousand services in one entry group).
    write_avahi_config "$dir/host" "$hif" "ostr-host$id" ""
    write_avahi_config "$dir/device" "$dif" "ostr-device$id" "entries-per-entry-group-max=4096
objects-per-client-max=4096"
    start_dbus "$dir/host"
    start_dbus "$dir/device"
    start_avahi "$dir/host"
    start_avahi "$dir/device"

    cat >"$dir/env" <<EOF
TESTNET_DIR=$dir
TESTNET_HOST_NS=$hns
TESTNET_DEVICE_NS=$dns
TESTNET_HOST_ADDR=$HOST_ADDR
TESTNET_DEVICE_ADDR=$DEVICE_ADDR
TESTNET_HOST_BUS=unix:path=$dir/host/system_bus_socket
TESTNET_DEVICE_BUS=unix:path=$dir/device/system_bus_socket
TESTNET_DEVICE_HOSTNAME=ostr-device$id.local
EOF
}

cmd_add_stranger() {
    local dir=$1 id hns sns hif sif
    [ -f "$dir/host/netns" ] || die "no test network in $dir"
    [ -f "$dir/stranger/ready" ] && return 0
    hns=$(cat "$dir/host/netns")
    id=${hns#ostr-h}
    mkdir -p "$dir/stranger"
    sns="ostr-s$id"
    hif="vsh$id"
    sif="vsd$id"
    # Recorded before it exists, so that stop removes a half-built link too.
    echo "$sns" >"$dir/stranger/netns"
    echo "$sif" >"$dir/stranger/interface"
    ip netns add "$sns" && touch "$dir/stranger/netns.created"
    ip link add "$hif" netns "$hns" type veth peer name "$sif" netns "$sns"
    ip -n "$sns" link set lo up
    ip -n "$hns" addr add "$STRANGER_HOST_ADDR/24" dev "$hif"
    ip -n "$sns" addr add "$STRANGER_ADDR/24" dev "$sif"
    ip -n "$hns" link set "$hif" multicast on up
    ip -n "$sns" link set "$sif" multicast on up
    write_dbus_config "$dir/stranger"
    write_avahi_config "$dir/stranger" "$sif" "ostr-stranger$id" ""
    start_dbus "$dir/stranger"
    start_avahi "$dir/stranger"
    touch "$dir/stranger/ready"
}

cmd_stop() {
    local dir=$1 side ns
    [ -d "$dir" ] || return 0
    for side in host device stranger; do
        [ -d "$dir/$side" ] || continue
        stop_avahi "$dir/$side"
        stop_pid "$dir/$side/dbus.pid" /usr/bin/dbus-daemon
    done
    for side in host device stranger; do
        if [ -f "$dir/$side/netns.created" ]; then
            ns=$(cat "$dir/$side/netns")
            ip netns delete "$ns" 2>/dev/null || true
        fi
    done
    rm -rf "$dir"
}

side_dir() { # DIR SIDE
    case "$2" in
    host | device) echo "$1/$2" ;;
    *) die "unknown side '$2'" ;;
    esac
}

case "${1:-}" in
start)
    [ $# -eq 2 ] || die "usage: $0 start DIR"
    cmd_start "$2"
    ;;
stop)
    [ $# -eq 2 ] || die "usage: $0 stop DIR"
    cmd_stop "$2"
    ;;
add-stranger)
    [ $# -eq 2 ] || die "usage: $0 add-stranger DIR"
    cmd_add_stranger "$2"
    ;;
stop-avahi)
    [ $# -eq 3 ] || die "usage: $0 stop-avahi DIR SIDE"
    stop_avahi "$(side_dir "$2" "$3")"
    ;;
start-avahi)
    [ $# -ge 3 ] || die "usage: $0 start-avahi DIR SIDE [LINE...]"
    side=$(side_dir "$2" "$3")
    shift 3
    configure_avahi "$side" "$@"
    start_avahi "$side"
    ;;
pause-avahi)
    [ $# -eq 3 ] || die "usage: $0 pause-avahi DIR SIDE"
    signal_avahi "$(side_dir "$2" "$3")" STOP
    ;;
resume-avahi)
    [ $# -eq 3 ] || die "usage: $0 resume-avahi DIR SIDE"
    signal_avahi "$(side_dir "$2" "$3")" CONT
    ;;
*)
    die "usage: $0 start|stop|add-stranger|stop-avahi|start-avahi|pause-avahi|resume-avahi DIR [SIDE]"
    ;;
esac
