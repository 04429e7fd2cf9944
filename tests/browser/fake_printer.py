#!/usr/bin/env python3
"""A ticket printer on a pseudo-terminal, for the browser tests.

Prints the path of the device the agent is to use, then answers the ESC/POS real-time status
questions (DLE EOT 1, 2 and 4) the way a printer in the condition last named on standard input
would: "ready", "low" (the roll is near its end), "out" (no paper) or "cover" (cover open). Every
other byte sent to it is read and dropped. Ends when standard input closes.
"""
import os
import select
import sys
import tty

# One answer byte per question, the fixed bits 0x12 included.
ANSWERS = {
    "ready": {1: 0x12, 2: 0x12, 4: 0x12},
    "low": {1: 0x12, 2: 0x12, 4: 0x1E},
    "out": {1: 0x1A, 2: 0x32, 4: 0x72},
    "cover": {1: 0x1A, 2: 0x16, 4: 0x12},
}


def main():
    master, slave = os.openpty()
    # Raw before the agent opens it, so answers and documents pass unchanged. The slave stays open
    # here too: a pseudo-terminal whose last slave closes makes the master read nothing but errors.
    tty.setraw(slave)
    print(os.ttyname(slave), flush=True)
    condition = "ready"
    pending = b""
    stdin = sys.stdin.fileno()
    while True:
        ready, _, _ = select.select([master, stdin], [], [])
        if stdin in ready:
            line = os.read(stdin, 256)
            if not line:
                return
            name = line.decode().strip().split("\n")[-1]
            if name in ANSWERS:
                condition = name
        if master in ready:
            pending += os.read(master, 4096)
            while True:
                at = pending.find(b"\x10\x04")
                if at < 0 or at + 2 >= len(pending):
                    # Keep a question cut in two for the next read.
                    pending = pending[at:] if at >= 0 else pending[-1:] if pending.endswith(b"\x10") else b""
                    break
                n = pending[at + 2]
                pending = pending[at + 3:]
                answer = ANSWERS[condition].get(n)
                if answer is not None:
                    os.write(master, bytes([answer]))


if __name__ == "__main__":
    main()
