"""The harness itself: a test run that fails without cleaning up still ends every process it
started, and says which ones it had to end."""
import glob
import os
import re
import shutil
import subprocess
import sys
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))


def processes_mentioning(text):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if text.encode() in f.read():
                        found.append(int(entry))
            except OSError:
                pass
    return found


class LeftoverProcesses(unittest.TestCase):
    def test_a_failing_test_without_cleanup_leaves_no_process(self):
        marker = "leftover-marker-" + uuid.uuid4().hex
        env = dict(os.environ, KOVA_E2E_ENGINE="sqlite")
        run = subprocess.run([sys.executable, "selftest_leftovers.py", marker], cwd=HERE, env=env,
                             capture_output=True, text=True, timeout=120)
        found = re.search(r"folder=(\S+) service=(\d+) test=(\d+)", run.stdout)
        self.assertIsNotNone(found, run.stdout + run.stderr)
        folder = found.group(1)
        self.addCleanup(shutil.rmtree, folder, True)
        # What only a clean-up would have removed: the service's named semaphores.
        for name in glob.glob("/dev/shm/sem.*_e2e_%s_*" % found.group(3)):
            self.addCleanup(os.unlink, name)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("LEFT RUNNING", run.stderr)
        self.assertIn(marker, run.stderr)
        self.assertIn("kovaziruzo4", run.stderr)
        self.assertEqual(processes_mentioning(marker), [])
        self.assertEqual(processes_mentioning(folder), [])


if __name__ == "__main__":
    unittest.main()
