#!/usr/bin/env python3
"""Reads a running program's accessible tree over the AT-SPI bus, as a screen reader does.

    atspi_read.py PID MARKER [SECONDS]

Prints the role and the text of the first object of process PID whose text (AT-SPI Text
interface) contains MARKER, and exits 0; exits 1 when none shows up within SECONDS (10).
"""
import sys
import time

import pyatspi


def texts(node, depth=0):
    if node is None or depth > 60:
        return
    try:
        text = node.queryText()
        yield node, text.getText(0, text.characterCount)
    except NotImplementedError:
        pass
    for i in range(node.childCount):
        yield from texts(node.getChildAtIndex(i), depth + 1)


def find(pid, marker):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None or app.get_process_id() != pid:
            continue
        for node, content in texts(app):
            if marker in content:
                return node.getRoleName(), content
    return None


def main():
    pid, marker = int(sys.argv[1]), sys.argv[2]
    deadline = time.monotonic() + (float(sys.argv[3]) if len(sys.argv) > 3 else 10.0)
    while True:
        try:
            found = find(pid, marker)
        except Exception as error:  # the program may still be registering
            found = None
            last = error
        if found:
            print(f"{found[0]}\t{found[1]}")
            return 0
        if time.monotonic() > deadline:
            print(f"not found: {marker}", file=sys.stderr)
            return 1
        time.sleep(0.2)


if __name__ == "__main__":
    sys.exit(main())
