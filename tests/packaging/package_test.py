"""The Debian packages, built by scripts/package.sh from this tree and
installed on this machine: their control data and contents, lintian's
verdict, the service's package alone and the editor's beside it (user,
permissions, nothing enabled or started), Debian's hardening of both
binaries, the installed programs run as the service's user against the
installed configuration, an upgrade from the layout that kept the feeds file
in /etc/tarnwick itself, and purges that leave what they say they leave.
The packages are always purged again, also when a check fails.

Needs root, apt-get and dpkg (Debian); skipped elsewhere, and when a
tarnwick package or its folders are already on this machine (they are not
ours to remove). Slow: the first run builds the packages (in
build/package-build, kept for the next run, or in TARNWICK_PACKAGE_DIR)."""

import fcntl
import glob
import grp
import http.client
import json
import os
import pwd
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ["TARNWICK_SOURCE_DIR"]
BUILD = os.environ["TARNWICK_BUILD_DIR"]
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
APT_LOCK_WAIT = ["-o", "DPkg::Lock::Timeout=300"]
OLD_LAYOUT = os.path.join(SOURCE, "tests", "packaging", "data", "old_layout")
PACKAGES = ("tarnwick", "tarnwick-editor")
FEEDS = "/etc/tarnwick/feeds/feeds.json"


def run(*args, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    return subprocess.run(list(args), **kw)


def installed(package="tarnwick"):
    proc = run("dpkg-query", "-W", "-f=${Status}", package)
    return proc.returncode == 0 and "installed" in proc.stdout.split()


def known_to_dpkg(package):
    return run("dpkg-query", "-W", package).returncode == 0


def runuser(user, *args, **kw):
    return run(shutil.which("runuser"), "-u", user, "--", *args, **kw)


def unit_dir():
    return run("pkg-config", "--variable=systemdsystemunitdir", "systemd").stdout.strip() or "/lib/systemd/system"


def owner_group_mode(path):
    st = os.lstat(path)
    return (pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, oct(st.st_mode & 0o7777))


def why_not():
    if os.geteuid() != 0:
        return "needs root"
    if not os.path.exists("/etc/debian_version"):
        return "not a Debian system"
    for tool in ("apt-get", "dpkg-deb", "dpkg-buildflags", "cpack", "runuser", "setpriv", "readelf"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    return None


def apt(*args):
    return run("apt-get", "-y", "-q", *APT_LOCK_WAIT, *args, env=APT_ENV)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = why_not()
        if reason:
            raise unittest.SkipTest(reason)
        # One package test at a time on this machine (other trees run it too).
        cls.lock = open("/run/lock/tarnwick-package-test.lock", "w")
        fcntl.flock(cls.lock, fcntl.LOCK_EX)
        if any(known_to_dpkg(p) for p in PACKAGES):
            cls.lock.close()
            raise unittest.SkipTest("a tarnwick package is installed on this machine")
        for path in ("/etc/tarnwick", "/var/lib/tarnwick"):
            if os.path.lexists(path):
                cls.lock.close()
                raise unittest.SkipTest(f"{path} exists on this machine")
        version = run(os.environ["TARNWICK_BINARY"], "--version")
        cls.version = version.stdout.split()[1]
        # The script an administrator runs, into a build tree of its own
        # inside this one (the compiler launcher of this tree carries over).
        env = dict(os.environ, TARNWICK_PACKAGE_DIR=os.environ.get("TARNWICK_PACKAGE_DIR",
                                                                 os.path.join(BUILD, "package-build")))
        proc = run(os.path.join(SOURCE, "scripts", "package.sh"),
                   *shlex.split(os.environ.get("TARNWICK_PACKAGE_CMAKE_ARGS", "")), env=env)
        if proc.returncode != 0:
            cls.lock.close()
            raise AssertionError("scripts/package.sh failed:\n" + proc.stdout + proc.stderr[-4000:])
        debs = proc.stdout.split()
        cls.service_deb = next(d for d in debs if os.path.basename(d).startswith("tarnwick_"))
        cls.editor_deb = next(d for d in debs if os.path.basename(d).startswith("tarnwick-editor_"))

    @classmethod
    def tearDownClass(cls):
        cls.lock.close()

    def setUp(self):
        self.addCleanup(self.purge_everything)

    def purge_everything(self):
        """Whatever a check left: our packages purged, our folders gone."""
        present = [p for p in PACKAGES if known_to_dpkg(p)]
        if present:
            apt("purge", *present)
        for path in ("/etc/tarnwick", "/var/lib/tarnwick"):
            shutil.rmtree(path, ignore_errors=True)

    # ---- checks ----

    def check_control(self):
        fields = run("dpkg-deb", "-f", self.service_deb).stdout
        self.assertRegex(fields, r"(?m)^Package: tarnwick$")
        self.assertRegex(fields, rf"(?m)^Version: {re.escape(self.version)}$")
        depends = re.search(r"(?m)^Depends: (.*)$", fields).group(1)
        for lib in ("libc6", "libcurl4", "libxml2", "libsystemd0", "libfmt9", "adduser"):
            self.assertIn(lib, depends)
        self.assertNotIn("libssl", depends)
        fields = run("dpkg-deb", "-f", self.editor_deb).stdout
        self.assertRegex(fields, r"(?m)^Package: tarnwick-editor$")
        depends = re.search(r"(?m)^Depends: (.*)$", fields).group(1)
        self.assertIn(f"tarnwick (= {self.version})", depends)
        self.assertIn("libssl3", depends)
        # The editor's files are in its own package only.
        service_files = run("dpkg-deb", "-c", self.service_deb).stdout
        editor_files = run("dpkg-deb", "-c", self.editor_deb).stdout
        self.assertNotIn("editor", service_files)
        self.assertIn("./usr/bin/tarnwick-editor\n", editor_files)
        self.assertNotRegex(editor_files, r"\./usr/bin/tarnwick\n|\./etc/")
        with tempfile.TemporaryDirectory() as ctrl:
            self.assertEqual(run("dpkg-deb", "-e", self.service_deb, ctrl).returncode, 0)
            # The feeds file is no conffile: the editor rewrites it.
            with open(os.path.join(ctrl, "conffiles")) as f:
                self.assertEqual(f.read().split(), ["/etc/tarnwick/env"])
        for deb in (self.service_deb, self.editor_deb):
            with tempfile.TemporaryDirectory() as ctrl:
                self.assertEqual(run("dpkg-deb", "-e", deb, ctrl).returncode, 0)
                for script in ("postinst", "prerm", "postrm"):
                    self.assertTrue(os.access(os.path.join(ctrl, script), os.X_OK), script)
                    # Starting or enabling anything is the admin's call.
                    with open(os.path.join(ctrl, script)) as f:
                        code = "\n".join(l for l in f.read().splitlines() if not l.strip().startswith("#"))
                        self.assertNotRegex(code, r"systemctl[^\n]*(?<![\w-])(start|enable|restart)(?![\w-])|"
                                                  r"deb-systemd-helper enable")

    def check_lintian(self):
        if shutil.which("lintian") is None:
            print("lintian is not installed: not run")
            return
        proc = run("lintian", "--no-tag-display-limit", self.service_deb, self.editor_deb)
        print("lintian:\n" + (proc.stdout or "(nothing)"))
        errors = [l for l in proc.stdout.splitlines() if l.startswith("E:")]
        self.assertEqual(errors, [])

    def check_hardened(self, binary):
        """Debian's hardening flags left their marks: full RELRO (a GNU_RELRO
        segment and BIND_NOW), PIE, the stack protector and _FORTIFY_SOURCE's
        checked functions."""
        header = run("readelf", "-hW", binary).stdout
        self.assertRegex(header, r"Type:\s+DYN", f"{binary}: not PIE")
        self.assertIn("GNU_RELRO", run("readelf", "-lW", binary).stdout, binary)
        dynamic = run("readelf", "-dW", binary).stdout
        self.assertRegex(dynamic, r"\(FLAGS\)\s+.*BIND_NOW", binary)
        self.assertRegex(dynamic, r"\(FLAGS_1\)\s+.*\bNOW\b.*\bPIE\b", binary)
        symbols = set(re.findall(r"\b__\w+\b", run("readelf", "--dyn-syms", "-W", binary).stdout))
        self.assertIn("__stack_chk_fail", symbols, binary)
        fortified = {name for name in symbols if name.endswith("_chk")}
        self.assertTrue(fortified, f"{binary}: no fortified function")

    def check_service_installed(self):
        user = pwd.getpwnam("tarnwick")
        self.assertLess(user.pw_uid, 1000, "not a system user")
        self.assertIn(user.pw_shell, ("/usr/sbin/nologin", "/bin/false"))
        # The configuration folder and the settings are root's; the feeds
        # file's folder is the tarnwick user's (the editor replaces the file).
        for path, expected in (("/etc/tarnwick", ("root", "root", "0o755")),
                               ("/etc/tarnwick/env", ("root", "tarnwick", "0o640")),
                               ("/etc/tarnwick/feeds", ("tarnwick", "tarnwick", "0o750")),
                               (FEEDS, ("tarnwick", "tarnwick", "0o640"))):
            self.assertEqual(owner_group_mode(path), expected, path)
        self.assertEqual(sorted(os.listdir("/etc/tarnwick")), ["env", "feeds"])
        self.assertEqual(os.listdir("/etc/tarnwick/feeds"), ["feeds.json"])
        self.assertEqual(owner_group_mode("/var/lib/tarnwick")[:2], ("tarnwick", "tarnwick"))
        # Webhook addresses are the service's to read, nobody else's.
        for path in ("/etc/tarnwick/env", FEEDS):
            self.assertEqual(runuser("tarnwick", "cat", path).returncode, 0, path)
            self.assertNotEqual(runuser("nobody", "cat", path).returncode, 0, path)
        # The tarnwick user can make nothing in /etc/tarnwick, nor replace
        # the settings.
        probe = runuser("tarnwick", "sh", "-c", "echo EDITOR_LISTEN=0.0.0.0:80 > /etc/tarnwick/editor.env")
        self.assertNotEqual(probe.returncode, 0, "the tarnwick user made /etc/tarnwick/editor.env")
        self.assertFalse(os.path.exists("/etc/tarnwick/editor.env"))
        # Installed, not enabled: no unit of ours is wanted by any target.
        links = [p for p in glob.glob("/etc/systemd/system/*.wants/*") if os.path.basename(p).startswith("tarnwick")]
        self.assertEqual(links, [])
        for unit in ("tarnwick.service", "tarnwick@.service", "tarnwick-health-check.timer"):
            self.assertTrue(os.path.exists(os.path.join(unit_dir(), unit)), unit)
        # Nothing of the editor without its package.
        for path in ("/usr/bin/tarnwick-editor", os.path.join(unit_dir(), "tarnwick-editor.service"),
                     "/usr/share/man/man1/tarnwick-editor.1.gz"):
            self.assertFalse(os.path.exists(path), path)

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

    def check_as_the_service(self, feeds):
        """`tarnwick --check` as the unit runs it reads the feeds file in
        its folder and sees the given number of feeds."""
        env = self.service_environment()
        self.assertEqual(env["FEEDS_FILE"], FEEDS)
        self.assertEqual(env["STATE_FILE"], "/var/lib/tarnwick/state.json")
        check = runuser("tarnwick", "/usr/bin/tarnwick", "--check", cwd="/var/lib/tarnwick", env=env)
        print("tarnwick --check as tarnwick:\n" + check.stdout + check.stderr)
        self.assertIn(f"feeds file: {FEEDS}\nfeeds: {feeds} ({feeds} enabled)\n", check.stdout, check.stderr)
        self.assertIn("state file: /var/lib/tarnwick/state.json\n", check.stdout)
        self.assertEqual(os.listdir("/var/lib/tarnwick"), [], "--check wrote a file")

    def check_running_as_the_service_user(self):
        version = runuser("tarnwick", "/usr/bin/tarnwick", "--version", cwd="/")
        self.assertEqual((version.returncode, version.stdout), (0, f"tarnwick {self.version}\n"), version.stderr)
        self.check_as_the_service(0)
        if shutil.which("systemd-analyze"):
            units = [os.path.join(unit_dir(), u) for u in ("tarnwick.service", "tarnwick@.service",
                                                          "tarnwick-health-check.service", "tarnwick-health-check.timer")]
            verify = run("systemd-analyze", "verify", *units)
            self.assertEqual((verify.returncode, verify.stdout + verify.stderr), (0, ""))

    def check_editor_saves_as_the_service_user(self):
        """The installed editor, as the unit runs it (user tarnwick, the
        unit's environment, the address in a private file), saves a feed
        into the feeds file's folder."""
        user = pwd.getpwnam("tarnwick")
        runtime = tempfile.mkdtemp(prefix="tarnwick-editor-run-")
        self.addCleanup(shutil.rmtree, runtime, True)
        os.makedirs(os.path.join(runtime, "tarnwick-editor"))
        os.chown(os.path.join(runtime, "tarnwick-editor"), user.pw_uid, user.pw_gid)
        os.chmod(runtime, 0o755)
        env = self.service_environment("tarnwick-editor.service", runtime)
        self.assertEqual(env["FEEDS_FILE"], FEEDS)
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
        with open(FEEDS) as f:
            self.assertEqual(json.load(f)["feeds"], [{"url": "https://feeds.example.org/news.xml", "label": "News"}])
        self.assertEqual(owner_group_mode(FEEDS), ("tarnwick", "tarnwick", "0o640"))
        self.assertEqual(os.listdir("/etc/tarnwick/feeds"), ["feeds.json"])
        self.check_as_the_service(1)

    def old_layout_package(self):
        """A package laid out as before the feeds file had its folder: the
        feeds file a conffile in /etc/tarnwick, that folder 1775
        root:tarnwick (the programs themselves play no part here)."""
        root = tempfile.mkdtemp(prefix="tarnwick-old-")
        self.addCleanup(shutil.rmtree, root)
        os.makedirs(os.path.join(root, "DEBIAN"))
        os.makedirs(os.path.join(root, "etc", "tarnwick"))
        version = f"{self.version}~old"
        with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
            f.write(f"Package: tarnwick\nVersion: {version}\nArchitecture: all\nDepends: adduser\n"
                    "Maintainer: tarnwick developers <tarnwick@example.org>\n"
                    "Description: relays web feeds into Google Chat rooms (earlier layout)\n")
        with open(os.path.join(root, "DEBIAN", "conffiles"), "w") as f:
            f.write("/etc/tarnwick/env\n/etc/tarnwick/feeds.json\n")
        shutil.copy(os.path.join(OLD_LAYOUT, "postinst"), os.path.join(root, "DEBIAN", "postinst"))
        os.chmod(os.path.join(root, "DEBIAN", "postinst"), 0o755)
        shutil.copy(os.path.join(SOURCE, "examples", "env"), os.path.join(root, "etc", "tarnwick", "env"))
        with open(os.path.join(root, "etc", "tarnwick", "feeds.json"), "w") as f:
            f.write('{"feeds": [], "watchlist": []}\n')
        deb = os.path.join(root, f"tarnwick_{version}_all.deb")
        proc = run("dpkg-deb", "--root-owner-group", "--build", root, deb)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        return deb

    # ---- tests ----

    def test_service_alone_then_the_editor_beside_it_then_purge(self):
        self.check_control()
        self.check_lintian()
        proc = apt("install", self.service_deb)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.check_service_installed()
        self.check_hardened("/usr/bin/tarnwick")
        self.check_running_as_the_service_user()

        proc = apt("install", self.editor_deb)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertTrue(os.path.exists(os.path.join(unit_dir(), "tarnwick-editor.service")))
        self.check_hardened("/usr/bin/tarnwick-editor")
        self.check_editor_saves_as_the_service_user()

        # What the administrator adds: an instance folder and the editor's
        # own settings. The service leaves its state.
        os.makedirs("/etc/tarnwick/team")
        shutil.copy(FEEDS, "/etc/tarnwick/team/feeds.json")
        with open("/etc/tarnwick/editor.env", "w") as f:
            f.write("EDITOR_LISTEN=127.0.0.1:8088\n")
        self.assertEqual(runuser("tarnwick", "sh", "-c", "echo {} > /var/lib/tarnwick/state.json").returncode, 0)

        purge = apt("purge", "tarnwick", "tarnwick-editor")
        self.assertEqual(purge.returncode, 0, purge.stdout + purge.stderr)
        self.assertFalse(installed("tarnwick"))
        self.assertFalse(installed("tarnwick-editor"))
        output = purge.stdout + purge.stderr
        print("purge:\n" + output)
        # It says what it leaves, and leaves exactly that.
        self.assertIn("purge leaves what the administrator made in /etc/tarnwick:", output)
        self.assertIn("  /etc/tarnwick/team\n", output)
        self.assertIn("  /etc/tarnwick/editor.env\n", output)
        self.assertEqual(sorted(os.listdir("/etc/tarnwick")), ["editor.env", "team"])
        self.assertEqual(os.listdir("/etc/tarnwick/team"), ["feeds.json"])
        for path in ("/var/lib/tarnwick", "/usr/bin/tarnwick", "/usr/bin/tarnwick-editor",
                     os.path.join(unit_dir(), "tarnwick.service"), os.path.join(unit_dir(), "tarnwick-editor.service")):
            self.assertFalse(os.path.exists(path), path)

    def test_an_upgrade_moves_the_administrators_feeds_file_into_its_folder(self):
        proc = apt("install", self.old_layout_package())
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(owner_group_mode("/etc/tarnwick"), ("root", "tarnwick", "0o1775"))
        # The administrator's feeds, and a file the tarnwick user could make
        # in that layout.
        feeds = {"feeds": [{"url": "https://feeds.example.org/a.xml", "label": "A"}], "watchlist": []}
        with open("/etc/tarnwick/feeds.json", "w") as f:
            json.dump(feeds, f)
        made = runuser("tarnwick", "sh", "-c", "echo EDITOR_LISTEN=0.0.0.0:80 > /etc/tarnwick/editor.env")
        self.assertEqual(made.returncode, 0, made.stderr)

        proc = apt("install", self.service_deb)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        output = proc.stdout + proc.stderr
        print("upgrade:\n" + output)
        self.assertIn(f"tarnwick: the feeds file moved from /etc/tarnwick/feeds.json to {FEEDS}", output)
        self.assertIn("tarnwick: /etc/tarnwick/editor.env belongs to the tarnwick user", output)
        with open(FEEDS) as f:
            self.assertEqual(json.load(f), feeds)
        self.assertFalse(os.path.lexists("/etc/tarnwick/feeds.json"))
        self.assertEqual(owner_group_mode("/etc/tarnwick"), ("root", "root", "0o755"))
        self.assertEqual(owner_group_mode("/etc/tarnwick/feeds"), ("tarnwick", "tarnwick", "0o750"))
        self.assertEqual(owner_group_mode(FEEDS), ("tarnwick", "tarnwick", "0o640"))
        self.check_as_the_service(1)

        # Once the administrator removed what the tarnwick user made, purge
        # leaves nothing and says nothing of leftovers.
        os.remove("/etc/tarnwick/editor.env")
        purge = apt("purge", "tarnwick")
        self.assertEqual(purge.returncode, 0, purge.stdout + purge.stderr)
        self.assertNotIn("purge leaves", purge.stdout + purge.stderr)
        for path in ("/etc/tarnwick", "/var/lib/tarnwick"):
            self.assertFalse(os.path.lexists(path), path)


if __name__ == "__main__":
    unittest.main()
