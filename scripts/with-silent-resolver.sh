#!/usr/bin/env bash
# Runs a command in private mount and network namespaces whose resolver asks one name server
# on the namespace's own loopback (127.0.0.1, once, for up to 30 seconds). Nothing answers
# there unless the command binds 127.0.0.1:53 itself: a test that binds it and never replies
# holds every host lookup as a name server that does not answer would. Where the namespaces
# cannot be made (not root, no unshare), the command runs as it is and such tests skip.
#
#   with-silent-resolver.sh COMMAND [ARG...]
set -euo pipefail

if ! unshare --mount --net -- true 2>/dev/null; then
    exec "$@"
fi
exec unshare --mount --net -- bash -c '
    set -euo pipefail
    ip link set lo up
    conf=$(mktemp)
    printf "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n" >"$conf"
    mount --bind "$conf" /etc/resolv.conf
    rm -f "$conf"
    exec "$@"' with-silent-resolver "$@"
