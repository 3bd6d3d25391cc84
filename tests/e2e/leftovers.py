"""Every process a test starts ends with the test run.

Imported by the harness: the test process becomes a child subreaper, so that whatever its
children leave behind (a sender of a killed service, a daemon that forked away, a peer's
helpers) is re-parented to it rather than to init. When the run ends, anything still alive
below it is named on standard error, killed, and the run fails, whatever its tests said.
Processes that end by themselves shortly after the tests (a watchdog that sees its folder
gone) get a few seconds first."""
import atexit
import ctypes
import ctypes.util
import os
import signal
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
GRACE_SECONDS = 5.0

_libc = ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True)


def _stat(pid):
    """(state, parent pid) of a process, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1])
    except (OSError, IndexError, ValueError):
        return None


def _command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
    except OSError:
        return "?"


def descendants(root=None):
    """Living processes below root (this process by default), zombies left out."""
    root = root or os.getpid()
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = _stat(int(entry))
            if stat and stat[0] != "Z":
                children.setdefault(stat[1], []).append(int(entry))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def _reap():
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def check_at_exit():
    deadline = time.monotonic() + GRACE_SECONDS
    left = descendants()
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        _reap()
        left = descendants()
    if not left:
        return
    sys.stderr.write("\nLEFT RUNNING after the tests (killed now; a test's clean-up missed them):\n")
    for pid in left:
        sys.stderr.write("  %d %s\n" % (pid, _command_line(pid)))
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    sys.stderr.flush()
    # SIGKILL is not instant (a large process takes a while to unmap): wait until they are gone.
    deadline = time.monotonic() + 10
    while descendants() and time.monotonic() < deadline:
        _reap()
        time.sleep(0.05)
    _reap()
    os._exit(1)


def install():
    if _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")
    atexit.register(check_at_exit)


install()
