#!/usr/bin/env python3
"""Hostile clients against the application's HTTP server, run as the application runs it
(http_bench_server): what the server process holds and how long an ordinary request waits.

  bench/http/hostile.py <http_bench_server> <assets folder> [pool threads]

1. Chunk lines: one connection each sends a chunked POST /api/data and then 48 MiB of one
   chunk line (extensions, leading zeros of the size, or a trailer) that never ends; then 256
   connections at once share the 48 MiB. Prints what the server took before it answered and
   closed, its answers, and the server's resident memory before, at the highest and after.
2. Readers that never read: 300 connections each pipeline 3000 requests for / and never read
   an answer. Once every connection has sent what it could, ordinary requests for /api/hello
   for five seconds, each on a connection of its own: prints the first and the slowest.
"""

import os
import select
import socket
import subprocess
import sys
import time

OFFERED = 48 * 1024 * 1024
READERS = 300
PIPELINED = 3000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def ordinary(port, timeout=30.0):
    """Seconds until the answer to GET /api/hello has come whole, or None."""
    began = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(f"GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
    except OSError:
        return None
    return time.monotonic() - began if answer.startswith(b"HTTP/1.1 200") else None


def wait_until_serving(port):
    for _ in range(200):
        if ordinary(port, 1.0) is not None:
            return
        time.sleep(0.05)
    sys.exit("bench/http: the server does not answer")


def endless_line(port, prefix, filler):
    """Sends `prefix` and then `filler` up to OFFERED bytes, reading what comes back; returns
    (bytes sent, first line of the answer)."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8192)
    s.setblocking(False)
    block = filler * (65536 // len(filler))
    pending = prefix
    sent = 0
    received = b""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        want_write = [s] if sent < OFFERED else []
        readable, writable, _ = select.select([s], want_write, [], 0.2)
        if readable:
            try:
                chunk = s.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                break
            if not chunk:
                break
            received += chunk
            continue
        if writable:
            if not pending:
                pending = block
            try:
                n = s.send(pending)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                break
            sent += n
            pending = pending[n:]
    s.close()
    return sent, received.split(b"\r\n", 1)[0].decode(errors="replace") or "(nothing)"


def chunk_lines(port, pid):
    head = (f"POST /api/data HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Transfer-Encoding: chunked\r\n\r\n").encode()
    cases = [
        ("chunk extensions", head + b"1", b";a=b"),
        ("leading zeros", head, b"0"),
        ("trailer", head + b"1\r\na\r\n0\r\nX-Trailer: ", b"t"),
    ]
    print(f"chunk lines: {OFFERED // (1024 * 1024)} MiB offered on one connection each")
    print(f"  server RSS before: {rss_kib(pid) / 1024:.1f} MiB")
    for name, prefix, filler in cases:
        sent, answer = endless_line(port, prefix, filler)
        print(f"  {name:18s} taken {sent / 1024:8.1f} KiB, answer {answer!r}, "
              f"server RSS after: {rss_kib(pid) / 1024:.1f} MiB")
    taken, refused, peak = chunk_lines_at_once(port, pid)
    print(f"  the same {OFFERED // (1024 * 1024)} MiB of chunk extensions over 256 connections at once: "
          f"taken {taken / 1024:.1f} KiB, {refused} answered 400, highest server RSS {peak / 1024:.1f} MiB, "
          f"after: {rss_kib(pid) / 1024:.1f} MiB")


def chunk_lines_at_once(port, pid, connections=256):
    """Every connection at once sends a chunk line that never ends, OFFERED bytes in all:
    returns (bytes the server took, 400 answers, highest server RSS seen in KiB)."""
    head = (f"POST /api/data HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            "Transfer-Encoding: chunked\r\n\r\n1").encode()
    share = OFFERED // connections
    block = b";a=b" * 4096
    open_ = {}
    for _ in range(connections):
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8192)
        s.setblocking(False)
        open_[s] = [head, 0, b""]
    taken = 0
    refused = 0
    peak = rss_kib(pid)
    deadline = time.monotonic() + 60
    while open_ and time.monotonic() < deadline:
        writers = [s for s, (_, sent, _) in open_.items() if sent < share]
        readable, writable, _ = select.select(list(open_), writers, [], 0.2)
        for s in readable:
            try:
                chunk = s.recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                chunk = b""
            if chunk:
                open_[s][2] += chunk
                continue
            refused += open_[s][2].startswith(b"HTTP/1.1 400")
            taken += open_[s][1]
            del open_[s]
            s.close()
        for s in writable:
            if s not in open_:
                continue
            state = open_[s]
            if not state[0]:
                state[0] = block
            try:
                n = s.send(state[0])
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                continue
            state[1] += n
            state[0] = state[0][n:]
        peak = max(peak, rss_kib(pid))
    for s, state in open_.items():
        taken += state[1]
        s.close()
    return taken, refused, peak


def readers_that_never_read(port, pid):
    request = f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode() * PIPELINED
    clients = [socket.create_connection(("127.0.0.1", port)) for _ in range(READERS)]
    for s in clients:
        s.setblocking(False)
    sent = [0] * READERS
    # Every client sends what the server (and the kernel for it) takes, until nothing has moved
    # for a second.
    began = time.monotonic()
    still_since = began
    while time.monotonic() - still_since < 1.0 and time.monotonic() - began < 60:
        for i, s in enumerate(clients):
            if sent[i] < len(request):
                try:
                    n = s.send(request[sent[i]:])
                    sent[i] += n
                    still_since = time.monotonic()
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    sent[i] = len(request)
        time.sleep(0.05)
    # Then an ordinary request every 50 ms for five seconds, each on a connection of its own.
    times = []
    failed = 0
    measured = time.monotonic()
    while time.monotonic() - measured < 5.0:
        took = ordinary(port)
        if took is None:
            failed += 1
        else:
            times.append(took)
        time.sleep(0.05)
    print(f"readers that never read: {READERS} connections pipelining {PIPELINED} requests each "
          f"({sum(sent) / (1024 * 1024):.1f} MiB sent in all)")
    print(f"  then ordinary requests: {len(times)} answered, {failed} failed, "
          f"first {times[0] * 1000 if times else 0:.1f} ms, slowest {max(times, default=0) * 1000:.1f} ms; "
          f"server RSS: {rss_kib(pid) / 1024:.1f} MiB")
    for s in clients:
        s.close()


def with_server(server_bin, assets, pool_threads, phase):
    """Runs `phase(port, pid)` against a server of its own."""
    port = free_port()
    server = subprocess.Popen([server_bin, str(port), assets, "100", pool_threads],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until_serving(port)
        phase(port, server.pid)
    finally:
        server.terminate()
        server.wait()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    server_bin, assets = sys.argv[1], sys.argv[2]
    pool_threads = sys.argv[3] if len(sys.argv) > 3 else "4"
    # Each on a fresh server: what one leaves behind would change the other's figures.
    with_server(server_bin, assets, pool_threads, chunk_lines)
    with_server(server_bin, assets, pool_threads, readers_that_never_read)


if __name__ == "__main__":
    main()
