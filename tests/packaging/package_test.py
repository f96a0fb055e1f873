"""The Debian package, built from this tree and installed on this machine:
its control data, lintian's verdict, what installing it sets up (user,
permissions, nothing enabled or started), the installed binary run as the
service's user against the installed configuration, and a purge that leaves
nothing behind. The package is always purged again, also when a check fails.

Needs root, apt-get and dpkg (Debian); skipped elsewhere, and when a
tarnwick package is already installed (it is not ours to remove)."""

import fcntl
import glob
import grp
import http.client
import json
import os
import pwd
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["TARNWICK_BUILD_DIR"]
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
APT_LOCK_WAIT = ["-o", "DPkg::Lock::Timeout=300"]


def run(*args, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    return subprocess.run(list(args), **kw)


def installed():
    proc = run("dpkg-query", "-W", "-f=${Status}", "tarnwick")
    return proc.returncode == 0 and "installed" in proc.stdout.split()


def runuser(user, *args, **kw):
    return run(shutil.which("runuser"), "-u", user, "--", *args, **kw)


def unit_dir():
    return run("pkg-config", "--variable=systemdsystemunitdir", "systemd").stdout.strip() or "/lib/systemd/system"


def why_not():
    if os.geteuid() != 0:
        return "needs root"
    if not os.path.exists("/etc/debian_version"):
        return "not a Debian system"
    for tool in ("apt-get", "dpkg-deb", "cpack", "runuser", "setpriv"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    return None


class PackageTest(unittest.TestCase):
    def setUp(self):
        reason = why_not()
        if reason:
            self.skipTest(reason)
        # One package test at a time on this machine (other trees run it too).
        self.lock = open("/run/lock/tarnwick-package-test.lock", "w")
        self.addCleanup(self.lock.close)
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        if installed():
            self.skipTest("a tarnwick package is installed on this machine")
        self.out = tempfile.mkdtemp(prefix="tarnwick-deb-")
        self.addCleanup(shutil.rmtree, self.out)

    def build(self):
        proc = run("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", self.out,
                   cwd=BUILD)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        debs = glob.glob(os.path.join(self.out, "tarnwick_*.deb"))
        self.assertEqual(len(debs), 1, os.listdir(self.out))
        return debs[0]

    def check_control(self, deb):
        fields = run("dpkg-deb", "-f", deb).stdout
        self.assertRegex(fields, r"(?m)^Package: tarnwick$")
        self.assertRegex(fields, r"(?m)^Version: 1\.9\.0$")
        depends = re.search(r"(?m)^Depends: (.*)$", fields).group(1)
        for lib in ("libc6", "libcurl4", "libxml2", "libsystemd0", "libfmt9", "adduser"):
            self.assertIn(lib, depends)
        with tempfile.TemporaryDirectory() as ctrl:
            self.assertEqual(run("dpkg-deb", "-e", deb, ctrl).returncode, 0)
            with open(os.path.join(ctrl, "conffiles")) as f:
                self.assertEqual(sorted(f.read().split()), ["/etc/tarnwick/env", "/etc/tarnwick/feeds.json"])
            for script in ("postinst", "prerm", "postrm"):
                self.assertTrue(os.access(os.path.join(ctrl, script), os.X_OK), script)
                # Starting or enabling anything is the admin's call.
                with open(os.path.join(ctrl, script)) as f:
                    code = "\n".join(l for l in f.read().splitlines() if not l.strip().startswith("#"))
                    self.assertNotRegex(code, r"systemctl[^\n]*(?<![\w-])(start|enable|restart)(?![\w-])|deb-systemd-helper enable")

    def check_lintian(self, deb):
        if shutil.which("lintian") is None:
            print("lintian is not installed: not run")
            return
        proc = run("lintian", "--no-tag-display-limit", deb)
        print("lintian:\n" + (proc.stdout or "(nothing)"))
        errors = [l for l in proc.stdout.splitlines() if l.startswith("E:")]
        self.assertEqual(errors, [])

    def check_installed(self):
        user = pwd.getpwnam("tarnwick")
        group = grp.getgrnam("tarnwick")
        self.assertLess(user.pw_uid, 1000, "not a system user")
        self.assertIn(user.pw_shell, ("/usr/sbin/nologin", "/bin/false"))
        # The feeds file is the editor's (running as tarnwick) to replace; the
        # settings stay root's, in a sticky directory.
        for path, owner, mode in (("/etc/tarnwick/env", 0, "0o640"),
                                  ("/etc/tarnwick/feeds.json", user.pw_uid, "0o640"),
                                  ("/etc/tarnwick", 0, "0o1775")):
            st = os.stat(path)
            self.assertEqual((st.st_uid, st.st_gid, oct(st.st_mode & 0o7777)), (owner, group.gr_gid, mode), path)
        st = os.stat("/var/lib/tarnwick")
        self.assertEqual((st.st_uid, st.st_gid), (user.pw_uid, group.gr_gid))
        # Webhook addresses are the service's to read, nobody else's.
        for path in ("/etc/tarnwick/env", "/etc/tarnwick/feeds.json"):
            self.assertEqual(runuser("tarnwick", "cat", path).returncode, 0, path)
            self.assertNotEqual(runuser("nobody", "cat", path).returncode, 0, path)
        # Installed, not enabled: no unit of ours is wanted by any target.
        links = [p for p in glob.glob("/etc/systemd/system/*.wants/*") if os.path.basename(p).startswith("tarnwick")]
        self.assertEqual(links, [])
        for unit in ("tarnwick.service", "tarnwick@.service", "tarnwick-health-check.timer", "tarnwick-editor.service"):
            self.assertTrue(os.path.exists(os.path.join(unit_dir(), unit)), unit)

    def service_environment(self, unit="tarnwick.service", runtime_dir="/run"):
        """What systemd gives the unit: its Environment= lines, then
        /etc/tarnwick/env on top (plain NAME=value lines)."""
        env = {"PATH": "/usr/bin:/bin"}
        with open(os.path.join(unit_dir(), unit)) as f:
            for name, value in re.findall(r"(?m)^Environment=(\w+)=(.*)$", f.read()):
                env[name] = value.replace("%S", "/var/lib").replace("%t", runtime_dir)
        with open("/etc/tarnwick/env") as f:
            for line in f:
                m = re.match(r"^([A-Za-z_]\w*)=(.*)$", line.strip())
                if m:
                    env[m.group(1)] = m.group(2)
        return env

    def check_running_as_the_service_user(self):
        version = runuser("tarnwick", "/usr/bin/tarnwick", "--version", cwd="/")
        self.assertEqual((version.returncode, version.stdout), (0, "tarnwick 1.9.0\n"), version.stderr)
        env = self.service_environment()
        self.assertEqual(env["FEEDS_FILE"], "/etc/tarnwick/feeds.json")
        self.assertEqual(env["STATE_FILE"], "/var/lib/tarnwick/state.json")
        check = runuser("tarnwick", "/usr/bin/tarnwick", "--check", cwd="/var/lib/tarnwick",
                    env=env)
        print("tarnwick --check as tarnwick:\n" + check.stdout + check.stderr)
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertIn("feeds file: /etc/tarnwick/feeds.json\nfeeds: 0 (0 enabled)\n", check.stdout)
        self.assertIn("state file: /var/lib/tarnwick/state.json\n", check.stdout)
        self.assertEqual(os.listdir("/var/lib/tarnwick"), [], "--check wrote a file")
        if shutil.which("systemd-analyze"):
            units = [os.path.join(unit_dir(), u) for u in ("tarnwick.service", "tarnwick@.service",
                                                          "tarnwick-health-check.service", "tarnwick-health-check.timer",
                                                          "tarnwick-editor.service")]
            verify = run("systemd-analyze", "verify", *units)
            self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))

    def check_editor_saves_as_the_service_user(self):
        """The installed editor, as the unit runs it (user tarnwick, the
        unit's environment, the address in a private file), saves a feed
        into /etc/tarnwick/feeds.json; the tarnwick user still cannot
        replace the settings."""
        user = pwd.getpwnam("tarnwick")
        runtime = tempfile.mkdtemp(prefix="tarnwick-editor-run-")
        self.addCleanup(shutil.rmtree, runtime, True)
        os.makedirs(os.path.join(runtime, "tarnwick-editor"))
        os.chown(os.path.join(runtime, "tarnwick-editor"), user.pw_uid, user.pw_gid)
        os.chmod(runtime, 0o755)
        env = self.service_environment("tarnwick-editor.service", runtime)
        self.assertEqual(env["FEEDS_FILE"], "/etc/tarnwick/feeds.json")
        env["EDITOR_LISTEN"] = "127.0.0.1:0"
        proc = subprocess.Popen([shutil.which("setpriv"), f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                                 "--init-groups", "/usr/bin/tarnwick-editor"], cwd="/", env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            seen, m = [], None
            for line in proc.stdout:  # log lines first
                seen.append(line)
                m = re.match(r"^Open the address in (\S+)$", line.strip())
                if m:
                    break
            self.assertIsNotNone(m, "".join(seen) + (proc.stderr.read() if proc.poll() is not None else ""))
            st = os.stat(m.group(1))
            self.assertEqual((st.st_uid, oct(st.st_mode & 0o777)), (user.pw_uid, "0o600"))
            with open(m.group(1)) as f:
                url = f.read().strip()
            port = int(re.match(r"^http://127\.0\.0\.1:(\d+)/\?token=", url).group(1))
            token = url.split("?token=", 1)[1]

            def call(method, body=None):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                try:
                    conn.request(method, "/api/feeds", body=None if body is None else json.dumps(body),
                                 headers={"X-Editor-Token": token, "Content-Type": "application/json"})
                    res = conn.getresponse()
                    return res.status, json.loads(res.read())
                finally:
                    conn.close()

            status, loaded = call("GET")
            self.assertEqual(status, 200, loaded)
            feed = {"id": None, "fields": {"url": "https://feeds.example.org/news.xml", "label": "News"}}
            status, saved = call("POST", {"version": loaded["version"], "feeds": [feed], "watchlist": [],
                                          "top": {"fields": loaded["top"]["fields"]}})
            self.assertEqual(status, 200, saved)
        finally:
            proc.terminate()
            proc.wait(timeout=30)
            proc.stdout.close()
            proc.stderr.close()
        with open("/etc/tarnwick/feeds.json") as f:
            self.assertEqual(json.load(f)["feeds"], [{"url": "https://feeds.example.org/news.xml", "label": "News"}])
        st = os.stat("/etc/tarnwick/feeds.json")
        self.assertEqual((st.st_uid, oct(st.st_mode & 0o7777)), (user.pw_uid, "0o640"))
        check = runuser("tarnwick", "/usr/bin/tarnwick", "--check", cwd="/var/lib/tarnwick",
                        env=self.service_environment())
        self.assertEqual(check.returncode, 0, check.stderr)
        self.assertIn("feeds: 1 (1 enabled)\n", check.stdout)
        # The sticky directory: the tarnwick user may replace its own files
        # only, never the settings.
        try:
            replace = runuser("tarnwick", "sh", "-c", "cat /etc/tarnwick/env > /etc/tarnwick/.probe && "
                              "mv -f /etc/tarnwick/.probe /etc/tarnwick/env")
        finally:
            if os.path.exists("/etc/tarnwick/.probe"):
                os.remove("/etc/tarnwick/.probe")
        self.assertNotEqual(replace.returncode, 0, "the tarnwick user replaced the settings")
        self.assertEqual(os.stat("/etc/tarnwick/env").st_uid, 0)

    def test_build_install_run_and_purge(self):
        deb = self.build()
        self.check_control(deb)
        self.check_lintian(deb)
        try:
            proc = run("apt-get", "install", "-y", "-q", *APT_LOCK_WAIT, deb, env=APT_ENV)
            self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
            self.check_installed()
            self.check_running_as_the_service_user()
            self.check_editor_saves_as_the_service_user()
        finally:
            purge = run("apt-get", "purge", "-y", "-q", *APT_LOCK_WAIT, "tarnwick", env=APT_ENV)
        self.assertEqual(purge.returncode, 0, purge.stdout + purge.stderr)
        self.assertFalse(installed())
        for path in ("/etc/tarnwick", "/var/lib/tarnwick", "/usr/bin/tarnwick", "/usr/bin/tarnwick-editor",
                     os.path.join(unit_dir(), "tarnwick.service")):
            self.assertFalse(os.path.exists(path), path)


if __name__ == "__main__":
    unittest.main()
