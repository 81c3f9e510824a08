"""A child process's standard error, collected line by line, with waits for a line to appear."""

import re
import threading
import time


class LineLog:
    """Reads `stream` on a thread; lines can be read, matched and waited for."""

    def __init__(self, stream):
        self._lines = []
        self._cond = threading.Condition()
        self._closed = False
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self._lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    @property
    def lines(self):
        with self._cond:
            return list(self._lines)

    def text(self):
        return "\n".join(self.lines)

    def mark(self):
        """A position to look from: lines after it are the ones written later."""
        with self._cond:
            return len(self._lines)

    def since(self, mark):
        with self._cond:
            return self._lines[mark:]

    def matching(self, pattern, since=0):
        regex = re.compile(pattern)
        return [line for line in self.since(since) if regex.search(line)]

    def wait_for(self, pattern, timeout=10.0, since=0, count=1):
        """The first `count` lines after `since` that match `pattern`; fails after `timeout`."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [line for line in self._lines[since:] if regex.search(line)]
                if len(found) >= count:
                    return found[:count]
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (self._closed and len(found) < count):
                    raise AssertionError(
                        f"no {count} line(s) matching /{pattern}/ within {timeout}s; log:\n" + "\n".join(self._lines))
                self._cond.wait(remaining)
