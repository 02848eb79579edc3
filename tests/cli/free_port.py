#!/usr/bin/env python3
"""Prints a port on 127.0.0.1 free for both TCP and UDP just now, between
20000 and 32000: below the kernel's ephemeral range, so no outgoing
connection takes it before the server the scenario starts binds it."""
import random
import socket

for _ in range(500):
    port = random.randint(20000, 32000)
    try:
        for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
            with socket.socket(socket.AF_INET, kind) as s:
                s.bind(("127.0.0.1", port))
    except OSError:
        continue
    print(port)
    break
else:
    raise SystemExit("no free port")
