"""`cmake --install` into a staging directory (DESTDIR): the file list with
modes, the paths written into the installed files for each prefix, and the
systemd units checked by systemd-analyze (verify, and a security exposure of
at most 2.0 for every service)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["TARNWICK_SOURCE_DIR"]
BUILD = os.environ["TARNWICK_BUILD_DIR"]

UNIT_DIR = subprocess.run(["pkg-config", "--variable=systemdsystemunitdir", "systemd"], capture_output=True,
                          text=True).stdout.strip() or "/lib/systemd/system"

SERVICE_UNITS = ["tarnwick.service", "tarnwick@.service", "tarnwick-health-check.service",
                 "tarnwick-health-check.timer", "tarnwick-health-check@.service", "tarnwick-health-check@.timer"]
# A tree configured with TARNWICK_EDITOR=OFF installs no editor.
EDITOR_BUILT = os.environ.get("TARNWICK_EDITOR", "ON").upper() not in ("OFF", "0", "FALSE", "NO")
UNITS = SERVICE_UNITS + (["tarnwick-editor.service"] if EDITOR_BUILT else [])

# Installed with the prefix /usr, by component (the packages tarnwick and
# tarnwick-editor, and the feeds file the package's postinst makes instead):
# path -> mode.
EXPECTED_SERVICE = {
    "/usr/bin/tarnwick": 0o755,
    "/usr/share/man/man1/tarnwick.1.gz": 0o644,
    "/usr/share/man/man5/tarnwick-feeds.5.gz": 0o644,
    "/usr/share/man/man5/tarnwick-status.5.gz": 0o644,
    "/usr/share/tarnwick/feeds.schema.json": 0o644,
    "/usr/share/tarnwick/feeds.json": 0o644,
    "/usr/share/tarnwick/status.schema.json": 0o644,
    "/usr/share/doc/tarnwick/copyright": 0o644,
    "/usr/share/doc/tarnwick/changelog.gz": 0o644,
    "/usr/share/doc/tarnwick/examples/feeds.json": 0o644,
    "/usr/share/doc/tarnwick/examples/env": 0o644,
    "/usr/share/lintian/overrides/tarnwick": 0o644,
    "/etc/tarnwick/env": 0o640,
    **{f"{UNIT_DIR}/{u}": 0o644 for u in SERVICE_UNITS},
}
EXPECTED_EDITOR = {
    "/usr/bin/tarnwick-editor": 0o755,
    "/usr/share/man/man1/tarnwick-editor.1.gz": 0o644,
    "/usr/share/doc/tarnwick-editor/copyright": 0o644,
    "/usr/share/doc/tarnwick-editor/changelog.gz": 0o644,
    "/usr/share/lintian/overrides/tarnwick-editor": 0o644,
    f"{UNIT_DIR}/tarnwick-editor.service": 0o644,
} if EDITOR_BUILT else {}
EXPECTED_FEEDS = {"/etc/tarnwick/feeds/feeds.json": 0o640}
EXPECTED_USR = {**EXPECTED_SERVICE, **EXPECTED_EDITOR, **EXPECTED_FEEDS}


def install(prefix, component=None):
    stage = tempfile.mkdtemp(prefix="tarnwick-stage-")
    env = dict(os.environ, DESTDIR=stage)
    command = ["cmake", "--install", BUILD, "--prefix", prefix]
    if component:
        command += ["--component", component]
    proc = subprocess.run(command, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        shutil.rmtree(stage)
        raise AssertionError(proc.stdout + proc.stderr)
    return stage


def tree(stage):
    files = {}
    for root, _, names in os.walk(stage):
        for name in names:
            full = os.path.join(root, name)
            files["/" + os.path.relpath(full, stage)] = os.stat(full).st_mode & 0o7777
    return files


def read(stage, path):
    with open(stage + path, encoding="utf-8") as f:
        return f.read()


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stage = install("/usr")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.stage)

    def test_the_file_list_and_modes(self):
        got = tree(self.stage)
        self.assertEqual(sorted(got), sorted(EXPECTED_USR))
        for path, mode in EXPECTED_USR.items():
            self.assertEqual(oct(got[path]), oct(mode), path)

    def test_each_component_installs_its_own_files(self):
        # The service's package carries nothing of the editor, and neither
        # carries the feeds file, which postinst makes and the editor rewrites.
        for component, expected in (("service", EXPECTED_SERVICE), ("editor", EXPECTED_EDITOR),
                                    ("feeds", EXPECTED_FEEDS)):
            with self.subTest(component=component):
                stage = install("/usr", component)
                self.addCleanup(shutil.rmtree, stage)
                got = tree(stage)
                self.assertEqual(sorted(got), sorted(expected))
                self.assertEqual({p: oct(m) for p, m in got.items()}, {p: oct(m) for p, m in expected.items()})

    def test_installed_files_name_installed_paths(self):
        service = read(self.stage, f"{UNIT_DIR}/tarnwick.service")
        self.assertIn("\nExecStart=/usr/bin/tarnwick\n", service)
        self.assertIn("\nEnvironment=FEEDS_FILE=/etc/tarnwick/feeds/feeds.json\n", service)
        self.assertIn("\nEnvironment=STATE_FILE=%S/tarnwick/state.json\n", service)
        self.assertIn("\nEnvironmentFile=-/etc/tarnwick/env\n", service)
        self.assertIn("\nExecStart=/usr/bin/tarnwick --health-check\n",
                      read(self.stage, f"{UNIT_DIR}/tarnwick-health-check.service"))
        if EDITOR_BUILT:
            editor = read(self.stage, f"{UNIT_DIR}/tarnwick-editor.service")
            self.assertIn("\nExecStart=/usr/bin/tarnwick-editor\n", editor)
            self.assertIn("\nEnvironment=FEEDS_FILE=/etc/tarnwick/feeds/feeds.json\n", editor)
            # The editor writes into the feeds file's folder, nowhere else.
            self.assertEqual(re.findall(r"(?m)^ReadWritePaths=.*$", editor), ["ReadWritePaths=/etc/tarnwick/feeds"])
        # An instance's folder is the administrator's, feeds file included.
        self.assertIn("\nEnvironment=FEEDS_FILE=/etc/tarnwick/%i/feeds.json\n",
                      read(self.stage, f"{UNIT_DIR}/tarnwick@.service"))
        for unit in UNITS:
            self.assertNotRegex(read(self.stage, f"{UNIT_DIR}/{unit}"), r"@\w+@", unit)
            # Only the units' own settings apply, never a stray .env; the
            # services' reload starts a pass at once.
            if unit.endswith(".service"):
                text = read(self.stage, f"{UNIT_DIR}/{unit}")
                self.assertIn("\nEnvironment=TARNWICK_NO_DOTENV=true\n", text, unit)
                reload = "\nExecReload=/bin/kill -HUP $MAINPID\n"
                if unit in ("tarnwick.service", "tarnwick@.service"):
                    self.assertIn(reload, text, unit)
                else:
                    self.assertNotIn(reload, text, unit)
        schema_url = '"$schema": "file:///usr/share/tarnwick/feeds.schema.json"'
        self.assertIn(schema_url, read(self.stage, "/etc/tarnwick/feeds/feeds.json"))
        self.assertIn(schema_url, read(self.stage, "/usr/share/tarnwick/feeds.json"))
        self.assertIn(schema_url, read(self.stage, "/usr/share/doc/tarnwick/examples/feeds.json"))

    def test_another_prefix_keeps_everything_below_it(self):
        stage = install("/opt/tw")
        self.addCleanup(shutil.rmtree, stage)
        got = tree(stage)
        self.assertTrue(all(p.startswith("/opt/tw/") for p in got), sorted(got))
        self.assertIn("/opt/tw/etc/tarnwick/env", got)
        self.assertIn("/opt/tw/lib/systemd/system/tarnwick.service", got)
        service = read(stage, "/opt/tw/lib/systemd/system/tarnwick.service")
        self.assertIn("\nExecStart=/opt/tw/bin/tarnwick\n", service)
        self.assertIn("\nEnvironmentFile=-/opt/tw/etc/tarnwick/env\n", service)

    def test_every_service_has_memory_and_task_limits(self):
        for unit in (u for u in UNITS if u.endswith(".service")):
            with self.subTest(unit=unit):
                text = read(self.stage, f"{UNIT_DIR}/{unit}")
                memory = re.findall(r"(?m)^MemoryMax=(\d+)G$", text)
                tasks = re.findall(r"(?m)^TasksMax=(\d+)$", text)
                self.assertEqual((len(memory), len(tasks)), (1, 1), unit)
                # Bodies in flight with the defaults: MAX_BODY_MB 64 times
                # FETCH_CONCURRENCY 16 = 1 GiB, plus room; the editor fetches
                # one feed at a time.
                self.assertGreaterEqual(int(memory[0]), 1 if unit == "tarnwick-editor.service" else 2)
                self.assertGreaterEqual(int(tasks[0]), 32)

    def test_systemd_analyze_verifies_every_unit(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        # verify looks for the program at its installed path: point the
        # copies at the staged one, and man at the staged pages.
        copies = tempfile.mkdtemp(prefix="tarnwick-units-")
        self.addCleanup(shutil.rmtree, copies)
        for unit in UNITS:
            text = read(self.stage, f"{UNIT_DIR}/{unit}").replace("=/usr/bin/tarnwick", f"={self.stage}/usr/bin/tarnwick")
            with open(os.path.join(copies, unit), "w", encoding="utf-8") as f:
                f.write(text)
        env = dict(os.environ, MANPATH=f"{self.stage}/usr/share/man", SYSTEMD_LOG_LEVEL="notice")
        proc = subprocess.run(["systemd-analyze", "verify", *[os.path.join(copies, u) for u in UNITS]],
                              capture_output=True, text=True, env=env)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout + proc.stderr, "")

    def test_every_service_is_rated_ok_by_systemd_analyze_security(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        for unit in (u for u in UNITS if u.endswith(".service")):
            with self.subTest(unit=unit):
                path = f"{self.stage}{UNIT_DIR}/{unit}"
                proc = subprocess.run(["systemd-analyze", "security", "--offline=true", "--threshold=20",
                                       "--no-pager", path], capture_output=True, text=True)
                m = re.search(r"Overall exposure level for \S+: (\d+\.\d) (\w+)", proc.stdout)
                self.assertIsNotNone(m, proc.stdout + proc.stderr)
                print(f"{unit}: exposure {m.group(1)} {m.group(2)}")
                self.assertLessEqual(float(m.group(1)), 2.0)
                self.assertEqual(m.group(2), "OK")
                self.assertEqual(proc.returncode, 0, proc.stdout[-400:])


if __name__ == "__main__":
    unittest.main()
