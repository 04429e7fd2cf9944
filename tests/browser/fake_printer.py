#!/usr/bin/env python3
"""A ticket printer on a pseudo-terminal, for the browser tests.

Prints the path of the device the agent is to use, then answers the ESC/POS real-time status
questions (DLE EOT 1, 2 and 4) the way a printer in the condition last named on standard input
would: "ready", "low" (the roll is near its end), "out" (no paper) or "cover" (cover open). A cash
drawer hangs off it: a drawer pulse (ESC p m t1 t2) opens it, "drawer-closed" closes it, and its
sensor is reported high while it is open (bit 2 of the answer to DLE EOT 1). Every other byte sent
to it is read and dropped. Ends when standard input closes.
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
    drawer_open = False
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
            if name == "drawer-closed":
                drawer_open = False
        if master in ready:
            pending += os.read(master, 4096)
            while True:
                pulse = pending.find(b"\x1bp")
                if pulse < 0 or pulse + 5 > len(pending):
                    break
                drawer_open = True
                pending = pending[:pulse] + pending[pulse + 5:]
            while True:
                at = pending.find(b"\x10\x04")
                if at < 0 or at + 2 >= len(pending):
                    # Keep a question or a pulse cut in two for the next read.
                    keep = [len(pending)]
                    if at >= 0:
                        keep.append(at)
                    if pending.endswith(b"\x10"):
                        keep.append(len(pending) - 1)
                    esc = pending.rfind(b"\x1b", max(0, len(pending) - 4))
                    if esc >= 0:
                        keep.append(esc)
                    pending = pending[min(keep):]
                    break
                n = pending[at + 2]
                pending = pending[at + 3:]
                answer = ANSWERS[condition].get(n)
                if answer is not None and n == 1 and drawer_open:
                    answer |= 0x04
                if answer is not None:
                    os.write(master, bytes([answer]))


if __name__ == "__main__":
    main()
