"""A test that fails on purpose and leaves its processes behind (not part of the suite:
test_harness runs it to show that such a run still ends every process it started).

It starts a service, and a stray process that forks away into a session of its own (its
parent ends at once, as a daemon's does), prints the service's folder, and fails without any
clean-up."""
import os
import subprocess
import sys
import unittest

from kova_service import KovaService

MARKER = sys.argv[-1] if sys.argv[-1].startswith("leftover-marker-") else "leftover-marker-none"


class FailsOnPurpose(unittest.TestCase):
    def test_fails_with_everything_still_running(self):
        svc = KovaService().start()
        subprocess.run(["setsid", "--fork", sys.executable, "-c", "import time; time.sleep(3600)", MARKER],
                       check=True, timeout=30)
        print("folder=%s service=%d test=%d" % (svc.folder, svc.proc.pid, os.getpid()), flush=True)
        self.fail("on purpose, with no clean-up")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
