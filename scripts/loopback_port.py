#!/usr/bin/env python3
"""Free loopback ports for test and benchmark servers.

A port is taken from below the range the system hands out for outgoing connections: between
the probe and the server's own bind, a client of another test running at the same time must
not get it as its local port. Run as a program, prints one free TCP port.
"""
import random
import socket


def free_port(kind=socket.SOCK_STREAM):
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first_ephemeral = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        first_ephemeral = 32768
    for _ in range(200):
        port = random.randint(10000, max(10000, first_ephemeral - 1))
        with socket.socket(socket.AF_INET, kind) as probe:
            try:
                probe.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free loopback port below the ephemeral range")


if __name__ == "__main__":
    print(free_port())
