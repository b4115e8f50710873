#!/usr/bin/env python3
"""Checks the packages that scripts/package.sh made, as an administrator would use them.

usage: package_test.py --packages DIR --work DIR [--wine-run SCRIPT] [win] [linux]

win: the zip's files, their version resources and imports; then, unpacked into a fresh folder
and a fresh Wine prefix, keys made with the packaged vx-keygen.exe, "ORL.exe install", a write
and a read back with the packaged orl-client.exe, "ORL.exe kill", the Stopped state,
"ORL.exe uninstall" and the START and STOP lines of the log.
linux: the DEB's and the tar.gz's files and links, its control data, lintian's verdict and the
systemd unit (systemd-analyze verify and security); the same round trip from the DEB's
extracted tree, the service run as the unit runs it and stopped with SIGTERM; then the DEB
installed for real into a scratch Debian root (dpkg in a chroot): the guide's steps, the round
trip, the service's system calls against the unit's filter, reinstall, removal and purge, and
an upgrade from the previous layout in /opt/orl."""

import argparse
import configparser
import glob
import gzip
import os
import re
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tarfile
import time
import unittest
import zipfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
from loopback_port import free_port  # noqa: E402

CONFIG = argparse.Namespace()
WAIT_SECONDS = 60  # bound on every wait for a process, a port or a service state

LIBRARIES = ["QK", "VX", "srv_ZOVA_TPKT_Transport", "TraceLink"]
SETTINGS = ["ORL.ini", "QK.ini", "srv_ZOVA_TPKT_Transport.ini", "VX.ini.template", "README.txt"]
# What a bare Windows has: the package must bring everything else.
SYSTEM_DLLS = {"kernel32.dll", "advapi32.dll", "user32.dll", "msvcrt.dll", "ws2_32.dll",
               "mswsock.dll"}
SERVER_STARTED = b"START Security Server. "
SERVER_STOPPED = b"STOP Security Server: "
BLOCK = bytes(range(256)) * 3 + b"the end of the block\r\n\x00\x1a"


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(ORLService VERSION ([0-9.]+)", f.read()).group(1)


def guide_source():
    path = os.path.join(ROOT, "docs", "admin.md")
    return path if os.path.exists(path) else None


def run(command, timeout=WAIT_SECONDS * 2, **kwargs):
    return subprocess.run(command, capture_output=True, timeout=timeout, **kwargs)


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


def wait_until(check, seconds=WAIT_SECONDS, step=0.2):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(step)
    return check()


def fresh_folder(name):
    path = os.path.join(CONFIG.work, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def set_keys(path, section, values):
    """Sets keys of one section of a settings file in place, keeping its line ends."""
    with open(path, "rb") as f:
        lines = f.read().split(b"\n")
    current = None
    for i, line in enumerate(lines):
        text = line.rstrip(b"\r")
        if text.startswith(b"["):
            current = text.strip(b"[]").decode()
        elif current == section and b"=" in text:
            key = text.split(b"=", 1)[0].decode()
            if key in values:
                lines[i] = ("%s=%s" % (key, values.pop(key))).encode() + line[len(text):]
    if values:
        raise AssertionError("%s has no [%s] %s" % (path, section, ", ".join(values)))
    with open(path, "wb") as f:
        f.write(b"\n".join(lines))


def log_lines(folder, logs="Logs"):
    lines = []
    for sub, _, files in sorted(os.walk(os.path.join(folder, logs))):
        for name in sorted(files):
            with open(os.path.join(sub, name), "rb") as f:
                lines += [line[13:] for line in f.read().split(b"\r\n") if line]
    return lines  # without the time stamps


# The statistics line that the shipped settings write at stop, cut to its head: its counts
# are the run's.
STATISTICS = b"Statistics: period_s="


def lines_in_short(folder):
    return [STATISTICS if line.startswith(STATISTICS) else line for line in log_lines(folder)]


def has_line(folder, wanted):
    return any(line == wanted for line in log_lines(folder))


class TextChecks:
    def assertSettingsText(self, data, name, crlf):
        self.assertTrue(all(b < 0x80 for b in data), name + " is not plain ASCII")
        bare_lf = re.search(rb"(?<!\r)\n", data)
        if crlf:
            self.assertIsNone(bare_lf, name + " has a line end without CR")
        else:
            self.assertNotIn(b"\r", data, name + " has CR line ends")

    def assertGuide(self, data, crlf):
        with open(guide_source(), "rb") as f:
            source = f.read().replace(b"\r\n", b"\n")
        if crlf:
            self.assertTrue(data.startswith(b"\xef\xbb\xbf"), "admin.txt lacks its UTF-8 mark")
            self.assertIsNone(re.search(rb"(?<!\r)\n", data[3:]), "admin.txt has a bare LF")
            self.assertPlainGuide(data[3:].decode("utf-8").split("\r\n"),
                                  source.decode("utf-8").split("\n"))
        else:
            self.assertEqual(data, source)

    def assertPlainGuide(self, lines, source_lines):
        """The guide as plain text: every word of the source in its order, every code block
        whole, and no other line wider than Notepad's window of 100 columns."""
        def code_blocks(text_lines):
            blocks, block = [], None
            for line in text_lines:
                if line.lstrip().startswith("```") and block is None:
                    block = []
                elif line.lstrip().startswith("```"):
                    blocks.append(block)
                    block = None
                elif block is not None:
                    block.append(line)
            return blocks

        self.assertEqual(" ".join(lines).split(), " ".join(source_lines).split())
        self.assertEqual(code_blocks(lines), code_blocks(source_lines))
        self.assertTrue(code_blocks(lines), "the guide has no code block")
        in_code, wide = False, []
        for line in lines:
            if line.lstrip().startswith("```"):
                in_code = not in_code
            elif not in_code and len(line) > 100:
                wide.append(line)
        self.assertEqual(wide, [], "lines of admin.txt wider than 100 columns")


class WindowsPackage(unittest.TestCase, TextChecks):
    @classmethod
    def setUpClass(cls):
        cls.version = project_version()
        cls.zip_path = os.path.join(CONFIG.packages, "ORL-%s-win32.zip" % cls.version)
        cls.top = "ORL-%s-win32/" % cls.version
        cls.programs = ["ORL.exe", "vx-keygen.exe", "orl-client.exe", "orl-admin.exe"]
        cls.binaries = cls.programs + [name + ".dll" for name in LIBRARIES]

    def expected_files(self):
        files = self.binaries + SETTINGS + (["admin.txt"] if guide_source() else [])
        return sorted(self.top + name for name in files)

    def test_contents(self):
        self.assertTrue(os.path.exists(self.zip_path), self.zip_path)
        with zipfile.ZipFile(self.zip_path) as z:
            files = sorted(n for n in z.namelist() if not n.endswith("/"))
            self.assertEqual(files, self.expected_files())
            for name in SETTINGS:
                self.assertSettingsText(z.read(self.top + name), name, crlf=True)
            if guide_source():
                self.assertGuide(z.read(self.top + "admin.txt"), crlf=True)

    def unpacked(self, name):
        folder = fresh_folder(name)
        with zipfile.ZipFile(self.zip_path) as z:
            z.extractall(folder)
        return os.path.join(folder, self.top)

    def test_binaries_need_only_the_system(self):
        folder = self.unpacked("win-imports")
        for name in self.binaries:
            dump = run([CONFIG.objdump, "-p", os.path.join(folder, name)])
            self.assertEqual(dump.returncode, 0, dump.stderr)
            imports = {m.lower() for m in re.findall(rb"DLL Name: (\S+)", dump.stdout)}
            self.assertTrue(imports, name)
            self.assertLessEqual({i.decode() for i in imports}, SYSTEM_DLLS, name)

    def test_images_are_hardened(self):
        # ASLR, DEP and no SEH handler marked in the header; the stack protector's and the
        # checked calls' code (GCC's libssp, linked in statically) by its failure message.
        folder = self.unpacked("win-hardening")
        for name in self.binaries:
            path = os.path.join(folder, name)
            dump = run([CONFIG.objdump, "-p", path])
            self.assertEqual(dump.returncode, 0, dump.stderr)
            found = re.search(rb"DllCharacteristics\s+([0-9a-fA-F]+)", dump.stdout)
            self.assertIsNotNone(found, name)
            flags = int(found.group(1), 16)
            for bit, what in [(0x40, "DYNAMIC_BASE"), (0x100, "NX_COMPAT"), (0x400, "NO_SEH")]:
                self.assertTrue(flags & bit, "%s lacks %s" % (name, what))
            with open(path, "rb") as f:
                self.assertIn(b"*** stack smashing detected ***", f.read(), name)
        if CONFIG.win_tree:
            # The tree's images still have their symbols: the canary check in each, and the
            # checked calls where the compiler knew a size (not every image has such a call).
            checked = []
            for name in self.binaries:
                symbols = run([CONFIG.nm, os.path.join(CONFIG.win_tree, "bin", name)])
                self.assertEqual(symbols.returncode, 0, symbols.stderr)
                self.assertRegex(symbols.stdout, rb"\b___stack_chk_fail\b", name)
                checked += re.findall(rb"\b___(?!stack_)\w+_chk\b", symbols.stdout)
            self.assertTrue(checked, "no checked call (_FORTIFY_SOURCE) in any image")

    def test_version_resources(self):
        folder = self.unpacked("win-versions")
        numbers = r"\s*,\s*".join(self.version.split(".") + ["0"])
        for name in self.binaries:
            decoded = run([CONFIG.windres, "-J", "coff", "-O", "rc", "-i",
                           os.path.join(folder, name)])
            self.assertEqual(decoded.returncode, 0, decoded.stderr)
            rc = decoded.stdout.decode("utf-8", "replace")
            self.assertRegex(rc, r"FILEVERSION %s\b" % numbers, name)
            self.assertRegex(rc, r"PRODUCTVERSION %s\b" % numbers, name)
            self.assertRegex(rc, r"FILETYPE (%d|0x%x)\b" % ((1, 1) if name.endswith(".exe")
                                                            else (2, 2)), name)
            values = dict(re.findall(r'VALUE "(\w+)", "([^"]*)"', rc))
            self.assertEqual(values.get("ProductName"), "ORL Service", name)
            self.assertEqual(values.get("FileVersion"), self.version, name)
            self.assertEqual(values.get("ProductVersion"), self.version, name)
            self.assertEqual(values.get("OriginalFilename"), name, name)
            self.assertTrue(values.get("FileDescription"), name)

    def wine(self, prefix, folder, *args, **kwargs):
        env = dict(os.environ)
        env.pop("ORL_WINE_PREFIX", None)
        return run([CONFIG.wine_run, prefix] + list(args), cwd=folder, env=env, **kwargs)

    def service_state(self, prefix, folder):
        out = self.wine(prefix, folder, "sc", "query", "ORL_Service").stdout
        found = re.search(rb"STATE\s*:\s*(\d+)", out)
        return int(found.group(1)) if found else None

    def test_service_round_trip(self):
        folder = self.unpacked("win-service")
        prefix = os.path.join(CONFIG.work, "wineprefix")
        shutil.rmtree(prefix, ignore_errors=True)
        keeper = None
        try:
            keeper = self.start_keeper(prefix, folder)
            self.round_trip(prefix, folder)
        finally:
            if keeper:
                keeper.stdin.close()
                try:
                    keeper.wait(WAIT_SECONDS)
                except subprocess.TimeoutExpired:
                    keeper.kill()
                    keeper.wait()
            env = dict(os.environ, WINEPREFIX=prefix)
            subprocess.run(["wineserver", "-k"], env=env, timeout=WAIT_SECONDS,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start_keeper(self, prefix, folder):
        """Wine ends every process of a prefix, services too, once no ordinary program runs
        there: this one makes the prefix and stays until its input closes. It also starts the
        prefix's Wine server, which would otherwise inherit the output pipes of whichever
        program came first and keep them open, so that reading that output never ended."""
        env = dict(os.environ)
        env.pop("ORL_WINE_PREFIX", None)
        keeper = subprocess.Popen([CONFIG.wine_run, prefix, "cmd"], cwd=folder, env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        keeper.stdin.write(b"echo keeper-ready\r\n")
        keeper.stdin.flush()
        seen = b""
        deadline = time.monotonic() + WAIT_SECONDS * 2
        while b"keeper-ready" not in seen:
            if time.monotonic() > deadline or keeper.poll() is not None:
                raise AssertionError("the Wine session did not start: %r" % seen[-200:])
            if select.select([keeper.stdout], [], [], 1)[0]:
                seen += os.read(keeper.stdout.fileno(), 4096)
        return keeper

    def round_trip(self, prefix, folder):
        port = free_port()
        set_keys(os.path.join(folder, "ORL.ini"), "Server",
                 {"LocalIP": "127.0.0.1", "LocalPort": str(port)})
        os.makedirs(os.path.join(folder, "client"))
        made = self.wine(prefix, folder, "vx-keygen.exe", "settings", "server.key",
                         "client\\client.key", "VX.ini", "client\\orl-client.ini", "0-255,5000-5009")
        self.assertEqual(made.returncode, 0, made.stderr)
        # Before the service is installed no library follows VX.ini: the file alone is checked.
        checked = self.wine(prefix, folder, "vx-keygen.exe", "check", "--no-wait", "VX.ini")
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        # The settings check before the start, as the guide has it.
        admin = self.wine(prefix, folder, "orl-admin.exe", "check", ".")
        self.assertEqual(admin.returncode, 0, admin.stdout + admin.stderr)

        installed = self.wine(prefix, folder, "ORL.exe", "install")
        self.assertEqual(installed.stdout, b'Install "ZOVA ORL Service" - OK\r\n')
        try:
            self.assertTrue(wait_until(lambda: self.service_state(prefix, folder) == 4,
                                       step=1), "the service did not report Running")
            self.assertTrue(wait_until(lambda: listening(port)), "nothing listens")
            client = ["orl-client.exe", "--port", str(port), "--settings",
                      "client\\orl-client.ini", "--offset", "100"]
            wrote = self.wine(prefix, folder, *client[:1], "write", *client[1:], input=BLOCK)
            self.assertEqual(wrote.returncode, 0, wrote.stderr)
            read = self.wine(prefix, folder, *client[:1], "read", *client[1:], "--length",
                             str(len(BLOCK)))
            self.assertEqual(read.returncode, 0, read.stderr)
            self.assertEqual(read.stdout, BLOCK)

            killed = self.wine(prefix, folder, "ORL.exe", "kill")
            self.assertRegex(killed.stdout, rb"^Stop service - OK \[Status=0x[0-9a-f]+\]\r\n$")
            self.assertTrue(wait_until(lambda: self.service_state(prefix, folder) == 1,
                                       step=1), "the service did not report Stopped")
        finally:
            removed = self.wine(prefix, folder, "ORL.exe", "uninstall")
        self.assertEqual(removed.stdout, b'Uninstall "ZOVA ORL Service" - OK\r\n')
        self.assertEqual(lines_in_short(folder), [SERVER_STARTED, STATISTICS, SERVER_STOPPED])
        self.assertTrue(os.path.getsize(os.path.join(folder, "QK.dat")) > 0)


# Where the Linux packages put each file (the guide's table, section 3).
LINUX_DIR = "usr/lib/orl"
LINUX_ETC = "etc/orl"
LINUX_FILES = (["usr/lib/orl/ORL"] + ["usr/lib/orl/%s.so" % name for name in LIBRARIES] +
               ["usr/bin/vx-keygen", "usr/bin/orl-client", "usr/bin/orl-admin",
                "usr/sbin/orl-setup"] +
               ["etc/orl/" + name for name in SETTINGS[:3]] +
               ["usr/share/orl/VX.ini.template", "usr/share/doc/orl/README.txt",
                "usr/share/doc/orl/copyright", "usr/share/doc/orl/changelog.gz",
                "usr/share/man/man8/ORL.8.gz", "usr/share/man/man8/orl-setup.8.gz",
                "usr/share/man/man1/vx-keygen.1.gz", "usr/share/man/man1/orl-client.1.gz",
                "usr/share/man/man1/orl-admin.1.gz",
                "usr/lib/systemd/system/orl.service"])
LINUX_PROGRAMS = ["usr/lib/orl/ORL", "usr/bin/vx-keygen", "usr/bin/orl-client",
                  "usr/bin/orl-admin", "usr/sbin/orl-setup"]
# The links the service reads and writes through, and where they lead.
LINUX_LINKS = dict([("usr/lib/orl/%s" % name, "/etc/orl/%s" % name)
                    for name in SETTINGS[:3] + ["VX.ini"]] +
                   [("usr/lib/orl/Logs", "/var/log/orl")] +
                   [("%s/%s" % (folder, name), "/var/lib/orl/" + name)
                    for folder in ["usr/lib/orl", "etc/orl"]
                    for name in ["VX.state", "VX.inforce"]])
CONFFILES = ["/etc/orl/ORL.ini", "/etc/orl/QK.ini", "/etc/orl/srv_ZOVA_TPKT_Transport.ini"]
SECURITY_GOAL = 2.5  # systemd-analyze security's exposure, at most


def archive_entries(fileobj):
    """{path: link target, or None for a file} of an archive, folders left out."""
    with tarfile.open(fileobj=fileobj, mode="r|*") as t:
        return {m.name.lstrip("./"): (m.linkname if m.issym() else None)
                for m in t if not m.isdir()}


def accepted_lintian_tags():
    """The tags packaging/linux/lintian-accepted lets pass, each with its reason."""
    accepted = {}
    with open(os.path.join(ROOT, "packaging", "linux", "lintian-accepted")) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                tag, _, reason = line.partition(" ")
                accepted[tag] = reason.strip()
    return accepted


def syscall_groups(analyze):
    """systemd's system call groups, each expanded to its calls."""
    listing = run([analyze, "syscall-filter"]).stdout.decode().splitlines()
    groups, current = {}, None
    for line in listing:
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())

    def expand(name, seen=()):
        calls = set()
        for item in groups.get(name, []):
            calls |= expand(item, seen + (name,)) if item.startswith("@") else {item}
        return calls
    return expand


class ScratchRoot:
    """A minimal Debian system in a folder, for installing the DEB for real: debootstrap
    makes it once (from the Debian archive) and it is kept as a tar beside the test's work;
    each test gets a fresh copy. dpkg and the programs run in it by chroot, with the host's
    /proc and /sys bound in a mount namespace of their own."""

    @staticmethod
    def base():
        base = os.path.join(CONFIG.work, "debian-base.tar")
        if os.path.exists(base):
            return base, None
        if os.geteuid() != 0:
            return None, "not root: no chroot, no dpkg into a scratch root"
        tool = shutil.which("debootstrap")
        if not tool:
            return None, "no debootstrap (scripts/setup.sh installs it)"
        with open("/etc/os-release") as f:
            suite = re.search(r"(?m)^VERSION_CODENAME=(\w+)", f.read())
        folder = fresh_folder("debian-base")
        made = run([tool, "--variant=minbase", suite.group(1) if suite else "stable", folder,
                    "http://deb.debian.org/debian"], timeout=900)
        if made.returncode != 0:
            shutil.rmtree(folder, ignore_errors=True)
            return None, "debootstrap failed: " + made.stdout.decode(errors="replace")[-400:]
        packed = run(["tar", "-C", folder, "-cf", base + ".part", "."], timeout=600)
        shutil.rmtree(folder, ignore_errors=True)
        if packed.returncode != 0:
            return None, "cannot keep the base: " + packed.stderr.decode(errors="replace")
        os.rename(base + ".part", base)
        return base, None

    def __init__(self, test, name):
        base, why = self.base()
        if not base:
            print("\nnote: the DEB is not installed for real (%s); its tree is checked from "
                  "dpkg-deb -x instead" % why, file=sys.stderr)
            test.skipTest(why)
        self.path = fresh_folder(name)
        # A root is some 200 MB: kept only when its test fails, for a look inside.
        test.addCleanup(lambda: test._outcome.success and
                        shutil.rmtree(self.path, ignore_errors=True))
        unpacked = run(["tar", "-C", self.path, "-xf", base], timeout=600)
        test.assertEqual(unpacked.returncode, 0, unpacked.stderr)
        self.test = test

    def file(self, path):
        return os.path.join(self.path, path.lstrip("/"))

    def command(self, args, user=None):
        """args run in the root (as root, or as user:group)."""
        chroot = ["chroot"] + (["--userspec=%s" % user] if user else []) + [self.path]
        # The program's own folder comes from /proc/self/exe; nothing is mounted outside.
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind /proc "$1/proc" && mount --bind /sys "$1/sys" && shift && '
                'exec "$@"', "sh",
                self.path] + chroot + list(args)

    def run(self, *args, user=None, **kwargs):
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
        return run(self.command(args, user), env=env, **kwargs)

    def install(self, deb):
        shutil.copy(deb, self.file("/tmp/package.deb"))
        return self.run("dpkg", "-i", "/tmp/package.deb")

    def mode(self, path):
        info = os.lstat(self.file(path))
        return info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)

    def account(self, name):
        with open(self.file("/etc/passwd")) as f:
            for line in f:
                fields = line.rstrip("\n").split(":")
                if fields[0] == name:
                    return int(fields[2]), int(fields[3]), fields[5], fields[6]
        return None


class LinuxPackage(unittest.TestCase, TextChecks):
    @classmethod
    def setUpClass(cls):
        cls.version = project_version()
        debs = glob.glob(os.path.join(CONFIG.packages, "orl_%s_*.deb" % cls.version))
        tgzs = glob.glob(os.path.join(CONFIG.packages, "ORL-%s-linux-*.tar.gz" % cls.version))
        cls.deb = debs[0] if len(debs) == 1 else None
        cls.tgz = tgzs[0] if len(tgzs) == 1 else None

    def setUp(self):
        self.assertIsNotNone(self.deb, "no single DEB of version %s" % self.version)
        self.assertIsNotNone(self.tgz, "no single tar.gz of version %s" % self.version)

    def expected_entries(self):
        entries = dict.fromkeys(LINUX_FILES)
        entries.update(LINUX_LINKS)
        if guide_source():
            entries["usr/share/doc/orl/admin.md"] = None
        return entries

    def deb_entries(self):
        data = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", self.deb], stdout=subprocess.PIPE)
        try:
            return archive_entries(data.stdout)
        finally:
            data.stdout.close()
            data.wait()

    def extracted(self, name):
        folder = fresh_folder(name)
        done = run(["dpkg-deb", "-x", self.deb, folder])
        self.assertEqual(done.returncode, 0, done.stderr)
        return folder

    def test_contents(self):
        self.assertEqual(self.deb_entries(), self.expected_entries())
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.decode().splitlines()
        self.assertTrue(all(" root/root " in line for line in listing), listing)
        with open(self.tgz, "rb") as f:
            self.assertEqual(archive_entries(f), self.expected_entries())
        folder = self.extracted("deb-contents")
        for name in SETTINGS[:3]:
            with open(os.path.join(folder, LINUX_ETC, name), "rb") as f:
                self.assertSettingsText(f.read(), name, crlf=False)
        for path in ["usr/share/orl/VX.ini.template", "usr/share/doc/orl/README.txt"]:
            with open(os.path.join(folder, path), "rb") as f:
                self.assertSettingsText(f.read(), path, crlf=False)
        if guide_source():
            with open(os.path.join(folder, "usr/share/doc/orl/admin.md"), "rb") as f:
                self.assertGuide(f.read(), crlf=False)
        for path in LINUX_PROGRAMS:
            self.assertTrue(os.access(os.path.join(folder, path), os.X_OK), path)
        # Every program on the path, and the service, has its manual page.
        for path in LINUX_PROGRAMS:
            name = os.path.basename(path)
            section = "1" if path.startswith("usr/bin/") else "8"
            page = os.path.join(folder, "usr/share/man/man%s/%s.%s.gz" % (section, name, section))
            self.assertTrue(os.path.exists(page), page)
            with gzip.open(page, "rt") as f:
                self.assertRegex(f.read(), r"(?m)^\.TH %s %s " % (re.escape(name.upper()),
                                                                  section))
        # The changelog names this release at its top, the maintainer's address the control's.
        with gzip.open(os.path.join(folder, "usr/share/doc/orl/changelog.gz"), "rt") as f:
            changelog = f.read()
        self.assertTrue(changelog.startswith("orl (%s) " % self.version), changelog[:80])
        maintainer = run(["dpkg-deb", "-f", self.deb, "Maintainer"]).stdout.decode().strip()
        self.assertIn(" -- %s  " % maintainer, changelog)

    def test_lintian(self):
        lintian = shutil.which("lintian")
        self.assertIsNotNone(lintian, "no lintian: scripts/setup.sh installs it")
        accepted = accepted_lintian_tags()
        self.assertTrue(all(accepted.values()), "a tag accepted without its reason")
        # The verdict is this test's: lintian's exit code then says only whether it ran.
        checked = run([lintian, "--fail-on", "none", "--tag-display-limit", "0", self.deb],
                      timeout=600)
        self.assertEqual(checked.returncode, 0, checked.stderr)
        found = re.findall(r"(?m)^([EW]): \S+: (\S+)(.*)$",
                           checked.stdout.decode(errors="replace"))
        refused = ["%s: %s%s" % line for line in found if line[1] not in accepted]
        self.assertEqual(refused, [], "lintian found what packaging/linux/lintian-accepted "
                         "does not accept")

    def test_images_are_hardened(self):
        # Relocations read-only and bound at start; the stack protector's and the checked
        # calls' entries of the C library.
        folder = self.extracted("deb-hardening")
        paths = [LINUX_DIR + "/ORL", "usr/bin/vx-keygen", "usr/bin/orl-client",
                 "usr/bin/orl-admin"]
        paths += ["%s/%s.so" % (LINUX_DIR, name) for name in LIBRARIES]
        checked = []
        for name in paths:
            path = os.path.join(folder, name)
            dynamic = run(["readelf", "-d", "-W", path])
            self.assertEqual(dynamic.returncode, 0, dynamic.stderr)
            self.assertRegex(dynamic.stdout, rb"\(FLAGS\)\s+.*\bBIND_NOW\b", name)
            self.assertRegex(dynamic.stdout, rb"\(FLAGS_1\)\s+.*\bNOW\b", name)
            program = run(["readelf", "-l", "-W", path])
            self.assertIn(b"GNU_RELRO", program.stdout, name)
            symbols = run(["readelf", "--dyn-syms", "-W", path])
            self.assertRegex(symbols.stdout, rb"\b__stack_chk_fail\b", name)
            checked += re.findall(rb"\b__(?!stack_)\w+_chk\b", symbols.stdout)
        # Not every image has a call whose buffer size the compiler knows; the programs do.
        self.assertTrue(checked, "no checked call (_FORTIFY_SOURCE) in any image")

    def test_control(self):
        fields = run(["dpkg-deb", "-f", self.deb, "Package", "Version", "Depends"]).stdout
        self.assertIn(b"Package: orl\n", fields)
        self.assertIn(b"Version: " + self.version.encode() + b"\n", fields)
        self.assertIn(b"libgcrypt", fields)
        control = fresh_folder("deb-control")
        self.assertEqual(run(["dpkg-deb", "-e", self.deb, control]).returncode, 0)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(sorted(f.read().split()), CONFFILES)
        for script in ["preinst", "postinst", "prerm", "postrm"]:
            path = os.path.join(control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            self.assertEqual(run(["sh", "-n", path]).returncode, 0, script)
            with open(path) as f:
                text = f.read()
            self.assertNotIn("@", text.replace('"$@"', ""), script)  # all configured
            # The unit's state is kept by Debian's helpers; systemctl only reloads.
            for line in text.splitlines():
                if re.match(r"\s*systemctl\b", line):
                    self.assertIn("daemon-reload", line, script)
        folder = self.extracted("deb-setup")
        self.assertEqual(run(["sh", "-n", os.path.join(folder, "usr/sbin/orl-setup")])
                         .returncode, 0)

    def test_unit_start_is_notified_and_limited(self):
        parser = configparser.ConfigParser(strict=False, interpolation=None)
        parser.optionxform = str  # systemd's keys are case-sensitive
        parser.read(os.path.join(self.extracted("deb-unit-start"),
                                 "usr/lib/systemd/system/orl.service"))
        service, unit = parser["Service"], parser["Unit"]
        self.assertEqual((service.get("Type"), service.get("NotifyAccess"),
                          service.get("Restart")), ("notify", "main", "on-failure"))
        # The limit is in [Unit] (systemd ignores it in [Service]) and can be reached: the
        # burst of restarts, RestartSec apart, fits in the interval.
        interval, burst = int(unit["StartLimitIntervalSec"]), int(unit["StartLimitBurst"])
        self.assertGreater(burst, 1)
        self.assertGreater(interval, burst * int(service["RestartSec"]))

    def unit_settings(self, folder):
        settings = {}
        with open(os.path.join(folder, "usr/lib/systemd/system/orl.service")) as f:
            for line in f:
                if "=" in line and not line.startswith("#"):
                    key, value = line.rstrip("\n").split("=", 1)
                    settings.setdefault(key, []).append(value)
        return settings

    def checkable_unit(self, folder):
        """The unit as it is, pointing at the extracted tree, where its program is."""
        checked = os.path.join(CONFIG.work, "orl.service")
        with open(os.path.join(folder, "usr/lib/systemd/system/orl.service")) as f, \
                open(checked, "w") as out:
            out.write(f.read().replace("/usr/lib/orl/", os.path.join(folder, LINUX_DIR) + "/"))
        return checked

    def test_unit(self):
        folder = self.extracted("deb-unit")
        settings = {k: v[-1] for k, v in self.unit_settings(folder).items()}
        wanted = {"ExecStart": "/usr/lib/orl/ORL run", "User": "orl", "NoNewPrivileges": "yes",
                  "ProtectSystem": "strict", "PrivateTmp": "yes", "ProtectHome": "yes",
                  "StateDirectory": "orl", "LogsDirectory": "orl", "Restart": "on-failure",
                  "KillSignal": "SIGTERM", "CapabilityBoundingSet": "",
                  "AmbientCapabilities": ""}
        self.assertEqual({k: settings.get(k) for k in wanted}, wanted)
        self.assertIn("RestartSec", settings)
        self.assertIn("TimeoutStopSec", settings)
        # The store the unit's settings name lies in the folder the unit makes writable.
        with open(os.path.join(folder, LINUX_ETC, "QK.ini")) as f:
            self.assertIn("\nPath=/var/lib/orl/QK.dat\n", f.read())
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            print("\nnote: no systemd-analyze here; the unit is not verified", file=sys.stderr)
            return
        checked = self.checkable_unit(folder)
        # Its Documentation= names manual pages: the package's own.
        verified = run([analyze, "verify", checked],
                       env=dict(os.environ, MANPATH=os.path.join(folder, "usr/share/man")))
        problems = [line for line in verified.stderr.decode().splitlines()
                    if "orl.service" in line or verified.returncode != 0]
        self.assertEqual((verified.returncode, problems), (0, []))
        security = run([analyze, "security", "--offline=yes", checked])
        text = security.stdout.decode()
        level = re.search(r"Overall exposure level for orl\.service: ([0-9.]+)", text)
        self.assertIsNotNone(level, text + security.stderr.decode())
        print("\nnote: systemd-analyze security: %s" % level.group(1), file=sys.stderr)
        self.assertLessEqual(float(level.group(1)), SECURITY_GOAL, text)

    def assertTemplateReads(self, folder, keygen, template):
        """The template, given real keys, is a settings file the envelope library accepts."""
        public = run([keygen, "public", "client/client.key"], cwd=folder)
        self.assertEqual(public.returncode, 0, public.stderr)
        with open(template) as f:
            text = f.read()
        text = re.sub(r"(?m)^OwnKey=.*$", "OwnKey=server.key", text)
        text = re.sub(r"(?m)^PeerKey=.*$", "PeerKey=" + public.stdout.decode().strip(), text)
        with open(os.path.join(folder, "VX-from-template.ini"), "w") as f:
            f.write(text)
        checked = run([keygen, "check", "VX-from-template.ini"], cwd=folder)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_service_round_trip(self):
        tree = self.extracted("deb-service")
        folder = os.path.join(tree, LINUX_DIR)
        # The links lead into this machine's /etc and /var: here the settings are the
        # extracted ones, and the log and state stay in the extracted tree.
        for link in LINUX_LINKS:
            if link.startswith(LINUX_DIR + "/"):
                os.remove(os.path.join(tree, link))
        for name in SETTINGS[:3]:
            shutil.copy(os.path.join(tree, LINUX_ETC, name), folder)
        port = free_port()
        set_keys(os.path.join(folder, "ORL.ini"), "Server",
                 {"LocalIP": "127.0.0.1", "LocalPort": str(port)})
        # Here the store stays in the extracted tree, not in the unit's /var/lib/orl.
        set_keys(os.path.join(folder, "QK.ini"), "Type2", {"Path": "QK.dat"})
        os.makedirs(os.path.join(folder, "client"))
        keygen = os.path.join(tree, "usr/bin/vx-keygen")
        made = run([keygen, "settings", "server.key", "client/client.key", "VX.ini",
                    "client/orl-client.ini", "0-255,5000-5009"], cwd=folder)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertTemplateReads(folder, keygen,
                                 os.path.join(tree, "usr/share/orl/VX.ini.template"))
        admin = run([os.path.join(tree, "usr/bin/orl-admin"), "check", "."], cwd=folder)
        self.assertEqual(admin.returncode, 0, admin.stdout + admin.stderr)

        # As the unit starts it: another working folder, no input.
        service = subprocess.Popen([os.path.join(folder, "ORL"), "run"], cwd="/",
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        try:
            self.assertTrue(wait_until(lambda: has_line(folder, SERVER_STARTED) or
                                       service.poll() is not None), "no START line")
            self.assertIsNone(service.poll(), "the service ended at start")
            self.assertTrue(listening(port))
            client = [os.path.join(tree, "usr/bin/orl-client")]
            options = ["--port", str(port), "--settings", "client/orl-client.ini",
                       "--offset", "100"]
            wrote = run(client + ["write"] + options, cwd=folder, input=BLOCK)
            self.assertEqual(wrote.returncode, 0, wrote.stderr)
            read = run(client + ["read"] + options + ["--length", str(len(BLOCK))], cwd=folder)
            self.assertEqual(read.returncode, 0, read.stderr)
            self.assertEqual(read.stdout, BLOCK)
            service.send_signal(signal.SIGTERM)
            out, _ = service.communicate(timeout=WAIT_SECONDS)
        finally:
            if service.poll() is None:
                service.kill()
                service.communicate()
        self.assertEqual(service.returncode, 0, out)
        self.assertIn(b"Stop as application - OK", out)
        self.assertEqual(lines_in_short(folder), [SERVER_STARTED, STATISTICS, SERVER_STOPPED])

    def start_installed_service(self, root, port, trace=None):
        """The installed service as the unit runs it: as orl, from /, no input."""
        set_keys(root.file("/etc/orl/ORL.ini"), "Server",
                 {"LocalIP": "127.0.0.1", "LocalPort": str(port)})
        command = root.command(["/usr/lib/orl/ORL", "run"], user="orl:orl")
        if trace:
            command = ["strace", "-f", "-qq", "-o", trace] + command
        process = subprocess.Popen(command, cwd="/", stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"})
        if not trace:
            return process, process.pid

        # strace's child becomes the service (unshare, sh and chroot each exec the next): the
        # stop signal goes to it, not to strace.
        def child():
            try:
                with open("/proc/%d/task/%d/children" % (process.pid, process.pid)) as f:
                    found = f.read().split()
            except OSError:
                return None
            return int(found[0]) if found else None
        wait_until(lambda: child() is not None or process.poll() is not None)
        return process, child() or process.pid

    @staticmethod
    def stop(process, pid):
        """Stops what start_installed_service started, by its id, should a check fail."""
        if process.poll() is None:
            for target in {pid, process.pid}:
                try:
                    os.kill(target, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            process.communicate()

    def make_keys(self, root):
        """As the guide's section 3.2 says, in root's home."""
        steps = [["mkdir", "-p", "/root/client"],
                 ["vx-keygen", "settings", "/var/lib/orl/server.key", "/root/client/client.key",
                  "/etc/orl/VX.ini", "/root/client/orl-client.ini", "0-255,5000-5009"],
                 ["chown", "orl:orl", "/var/lib/orl/server.key"],
                 ["chown", "root:orl", "/etc/orl/VX.ini"], ["chmod", "0640", "/etc/orl/VX.ini"]]
        for step in steps:
            done = root.run(*step)
            self.assertEqual(done.returncode, 0, (step, done.stdout, done.stderr))
        checked = root.run("vx-keygen", "check", "--no-wait", "/etc/orl/VX.ini", user="orl:orl")
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    @staticmethod
    def installed_log(root):
        return [STATISTICS if line.startswith(STATISTICS) else line
                for line in log_lines(root.file("/var/log/orl"), logs="")]

    def test_installed_into_a_scratch_root(self):
        root = ScratchRoot(self, "deb-root")
        installed = root.install(self.deb)
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        # The files where the guide says, the account and its folders as orl-setup makes them.
        for path, target in self.expected_entries().items():
            if target is None:
                self.assertTrue(os.path.isfile(root.file(path)), path)
            else:
                self.assertEqual(os.readlink(root.file(path)), target, path)
        uid, gid, home, shell = root.account("orl")
        self.assertEqual((home, shell), ("/var/lib/orl", "/usr/sbin/nologin"))
        for folder in ["/var/lib/orl", "/var/log/orl"]:
            self.assertEqual(root.mode(folder), (uid, gid, 0o700), folder)
        status = root.run("dpkg-query", "-W", "-f", "${Status} ${Conffiles}", "orl")
        self.assertTrue(status.stdout.startswith(b"install ok installed"), status.stdout)
        for conffile in CONFFILES:
            self.assertIn(conffile.encode(), status.stdout)
        # Not enabled by the package; once the administrator enables it (here as
        # deb-systemd-helper does it, with no systemd in the root), removal keeps that, purge
        # ends it.
        wants = "/etc/systemd/system/multi-user.target.wants/orl.service"
        self.assertFalse(os.path.lexists(root.file(wants)))
        enabled = root.run("env", "DPKG_MAINTSCRIPT_PACKAGE=orl", "deb-systemd-helper", "enable",
                           "orl.service")
        self.assertEqual(enabled.returncode, 0, enabled.stderr)
        self.assertEqual(os.readlink(root.file(wants)), "/lib/systemd/system/orl.service")
        shown = root.run("man", "-w", "ORL")
        if shown.returncode == 0:  # the scratch root may have no man
            self.assertIn(b"/usr/share/man/man8/ORL.8.gz", shown.stdout)

        # The guide's steps: keys, port, start, a round trip, the check of VX.ini in force.
        self.make_keys(root)
        port = free_port()
        trace = os.path.join(CONFIG.work, "orl.strace") if shutil.which("strace") else None
        service, pid = self.start_installed_service(root, port, trace)
        try:
            self.assertTrue(wait_until(lambda: SERVER_STARTED in self.installed_log(root) or
                                       service.poll() is not None), "no START line")
            self.assertIsNone(service.poll(), "the service ended at start")
            self.assertTrue(wait_until(lambda: listening(port)))
            options = ["--port", str(port), "--settings", "/root/client/orl-client.ini",
                       "--offset", "4096"]
            wrote = root.run("orl-client", "write", *options, input=BLOCK)
            self.assertEqual(wrote.returncode, 0, wrote.stderr)
            read = root.run("orl-client", "read", *options, "--length", str(len(BLOCK)))
            self.assertEqual((read.returncode, read.stdout), (0, BLOCK), read.stderr)
            # The tools name VX.ini in /etc/orl, the service reads it through its folder's
            # link: the in-force record, reached through the links of both, is the same.
            in_force = root.run("vx-keygen", "check", "/etc/orl/VX.ini")
            self.assertEqual(in_force.returncode, 0, in_force.stdout + in_force.stderr)
            self.assertIn(b"/etc/orl/VX.ini: OK", in_force.stdout)
            os.kill(pid, signal.SIGTERM)
            out, _ = service.communicate(timeout=WAIT_SECONDS)
        finally:
            self.stop(service, pid)
        self.assertEqual(service.returncode, 0, out)
        self.assertEqual(self.installed_log(root), [SERVER_STARTED, STATISTICS, SERVER_STOPPED])
        for made in ["QK.dat", "VX.state", "VX.inforce"]:
            self.assertEqual(root.mode("/var/lib/orl/" + made)[:2], (uid, gid), made)
        if trace:
            self.assertUnitAllows(trace)
        else:
            print("\nnote: no strace; the service's system calls are not checked against "
                  "the unit", file=sys.stderr)

        # Again over itself: the edited settings stay, and so does a narrower /etc/orl.
        os.chmod(root.file("/etc/orl"), 0o750)
        reinstalled = root.install(self.deb)
        self.assertEqual(reinstalled.returncode, 0, reinstalled.stderr)
        with open(root.file("/etc/orl/ORL.ini")) as f:
            self.assertIn("\nLocalPort=%d\n" % port, f.read())
        self.assertEqual(root.mode("/etc/orl"), (0, 0, 0o750))

        # Removal keeps the settings and the administrator's data; purge only the latter.
        removed = root.run("dpkg", "-r", "orl")
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        for path in LINUX_FILES + list(LINUX_LINKS):
            if path not in [c.lstrip("/") for c in CONFFILES]:
                self.assertFalse(os.path.lexists(root.file(path)), path)
        kept = ["/etc/orl/VX.ini", "/var/lib/orl/server.key", "/var/lib/orl/QK.dat",
                "/var/lib/orl/VX.state"]
        for path in CONFFILES + kept:
            self.assertTrue(os.path.exists(root.file(path)), path)
        self.assertTrue(os.path.lexists(root.file(wants)))
        purged = root.run("dpkg", "-P", "orl")
        self.assertEqual(purged.returncode, 0, purged.stdout + purged.stderr)
        self.assertFalse(os.path.lexists(root.file(wants)))
        for path in CONFFILES:
            self.assertFalse(os.path.exists(root.file(path)), path)
        for path in kept:
            self.assertTrue(os.path.exists(root.file(path)), path)
        self.assertIsNotNone(root.account("orl"))

    def test_tar_gz_into_a_scratch_root(self):
        """The guide's steps for the tar.gz: unpacked at / keeping the system's links, then
        orl-setup, twice (the second run changes nothing)."""
        root = ScratchRoot(self, "tgz-root")
        links = {name: os.readlink(root.file(name)) for name in ["bin", "lib", "sbin"]
                 if os.path.islink(root.file(name))}
        unpacked = run(["tar", "-xzf", self.tgz, "-C", root.path, "--keep-directory-symlink"])
        self.assertEqual(unpacked.returncode, 0, unpacked.stderr)
        self.assertEqual({name: os.readlink(root.file(name)) for name in links}, links)
        for attempt in range(2):
            done = root.run("orl-setup")
            self.assertEqual(done.returncode, 0, (attempt, done.stdout, done.stderr))
            uid, gid, home, _ = root.account("orl")
            self.assertEqual(home, "/var/lib/orl")
            for folder in ["/var/lib/orl", "/var/log/orl"]:
                self.assertEqual(root.mode(folder), (uid, gid, 0o700), folder)
            for path, target in self.expected_entries().items():
                if target is not None:
                    self.assertEqual(os.readlink(root.file(path)), target, path)
        self.make_keys(root)

    # The previous release's layout: everything in /opt/orl, its setup script run by postinst.
    OLD_SETUP = """#!/bin/sh
set -e
dir=/opt/orl
if ! getent passwd orl >/dev/null; then
  useradd --system --user-group --home-dir /var/lib/orl --no-create-home \\
    --shell /usr/sbin/nologin --comment "ORL Service" orl
fi
install -d -o orl -g orl -m 0700 /var/lib/orl /var/log/orl
[ -L "$dir/Logs" ] || [ -e "$dir/Logs" ] || ln -s /var/log/orl "$dir/Logs"
for file in VX.state VX.inforce; do
  [ -L "$dir/$file" ] || [ -e "$dir/$file" ] || ln -s "/var/lib/orl/$file" "$dir/$file"
done
"""
    OLD_SCRIPTS = {
        "postinst": '#!/bin/sh\nset -e\nif [ "$1" = configure ]; then\n'
                    '  /opt/orl/orl-setup.sh\nfi\n',
        "postrm": '#!/bin/sh\nset -e\nif [ "$1" = remove ] || [ "$1" = purge ]; then\n'
                  '  for link in Logs VX.state VX.inforce; do\n'
                  '    if [ -L "/opt/orl/$link" ]; then rm -f "/opt/orl/$link"; fi\n'
                  '  done\nfi\nexit 0\n'}

    def old_layout_deb(self):
        """The previous release's DEB, made again from this one's files."""
        tree = self.extracted("deb-old-layout-files")
        old = fresh_folder("deb-old-layout")
        opt = os.path.join(old, "opt/orl")
        os.makedirs(os.path.join(opt, "doc"))
        os.makedirs(os.path.join(old, "usr/lib/systemd/system"))
        for path, target in self.expected_entries().items():
            name = os.path.basename(path)
            if target is not None or path.startswith("usr/share/man") or \
                    name in ("copyright", "changelog.gz", "orl-setup", "orl.service"):
                continue
            shutil.copy(os.path.join(tree, path),
                        os.path.join(opt, "doc" if name == "admin.md" else "", name))
        with open(os.path.join(opt, "orl-setup.sh"), "w") as f:
            f.write(self.OLD_SETUP)
        os.chmod(os.path.join(opt, "orl-setup.sh"), 0o755)
        unit = "usr/lib/systemd/system/orl.service"
        with open(os.path.join(tree, unit)) as f, open(os.path.join(old, unit), "w") as out:
            out.write(f.read().replace("/usr/lib/orl/", "/opt/orl/"))
        control = os.path.join(old, "DEBIAN")
        self.assertEqual(run(["dpkg-deb", "-e", self.deb, control]).returncode, 0)
        for name in ["preinst", "postinst", "prerm", "postrm", "md5sums"]:
            os.remove(os.path.join(control, name))
        for name, text in self.OLD_SCRIPTS.items():
            with open(os.path.join(control, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(control, name), 0o755)
        with open(os.path.join(control, "conffiles"), "w") as f:
            f.write("".join(c.replace("/etc/orl/", "/opt/orl/") + "\n" for c in CONFFILES))
        deb = os.path.join(CONFIG.work, "orl-old-layout.deb")
        built = run(["dpkg-deb", "--root-owner-group", "--build", old, deb])
        self.assertEqual(built.returncode, 0, built.stderr)
        return deb

    def test_upgrade_from_the_opt_layout(self):
        root = ScratchRoot(self, "deb-upgrade-root")
        installed = root.install(self.old_layout_deb())
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        # What an administrator did with it: an edited ORL.ini, keys and VX.ini, a store.
        set_keys(root.file("/opt/orl/ORL.ini"), "Server", {"LocalPort": "35123"})
        steps = [["mkdir", "-p", "/root/client"],
                 ["/opt/orl/vx-keygen", "settings", "/var/lib/orl/server.key",
                  "/root/client/client.key", "/opt/orl/VX.ini", "/root/client/orl-client.ini",
                  "0-255,5000-5009"],
                 ["chown", "orl:orl", "/var/lib/orl/server.key"],
                 ["chown", "root:orl", "/opt/orl/VX.ini"], ["chmod", "0640", "/opt/orl/VX.ini"],
                 ["sh", "-c", "printf store > /var/lib/orl/QK.dat; printf floors > "
                  "/opt/orl/VX.state; chown orl:orl /var/lib/orl/QK.dat /var/lib/orl/VX.state"]]
        for step in steps:
            done = root.run(*step)
            self.assertEqual(done.returncode, 0, (step, done.stdout, done.stderr))
        kept = {}
        for path in ["/opt/orl/VX.ini", "/var/lib/orl/server.key", "/var/lib/orl/QK.dat",
                     "/var/lib/orl/VX.state"]:
            with open(root.file(path), "rb") as f:
                kept[path.replace("/opt/orl/", "/etc/orl/")] = (f.read(), root.mode(path))
        with open(os.path.join(self.extracted("deb-upgrade-new"), "etc/orl/QK.ini"), "rb") as f:
            new_qk = f.read()

        upgraded = root.install(self.deb)
        self.assertEqual(upgraded.returncode, 0, upgraded.stdout + upgraded.stderr)
        self.assertIn(b"Preserving user changes to /etc/orl/ORL.ini (renamed from "
                      b"/opt/orl/ORL.ini)", upgraded.stdout)
        self.assertFalse(os.path.lexists(root.file("/opt/orl")), os.listdir(root.file("/opt")))
        with open(root.file("/etc/orl/ORL.ini")) as f:
            self.assertIn("\nLocalPort=35123\n", f.read())
        self.assertTrue(os.path.exists(root.file("/etc/orl/ORL.ini.dpkg-new")))
        with open(root.file("/etc/orl/QK.ini"), "rb") as f:
            self.assertEqual(f.read(), new_qk)  # not edited: the new release's
        for path, (content, mode) in kept.items():
            with open(root.file(path), "rb") as f:
                self.assertEqual((f.read(), root.mode(path)), (content, mode), path)
        checked = root.run("vx-keygen", "check", "--no-wait", "/etc/orl/VX.ini", user="orl:orl")
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(os.readlink(root.file("/usr/lib/orl/VX.ini")), "/etc/orl/VX.ini")

    def assertUnitAllows(self, trace):
        """What the service did under strace, against what the unit lets it do: its system
        calls in the filter, its sockets' families, no writable code, only its own part of
        /proc and only the devices PrivateDevices leaves."""
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            return
        settings = self.unit_settings(self.extracted("deb-unit-calls"))
        groups = syscall_groups(analyze)
        allowed, denied = set(), set()
        for value in settings["SystemCallFilter"]:
            names = value.lstrip("~").split()
            calls = set().union(*[groups(n) if n.startswith("@") else {n} for n in names])
            (denied if value.startswith("~") else allowed).update(calls)
        allowed -= denied
        families = set(settings["RestrictAddressFamilies"][-1].split())
        with open(trace, errors="replace") as f:
            lines = f.read().splitlines()
        # From the service's own start on: the wrapper's mount and chroot are not its calls.
        start = next(i for i, line in enumerate(lines)
                     if re.match(r'\d+\s+execve\("/usr/lib/orl/ORL"', line) and " = 0" in line)
        calls, problems = set(), []
        for line in lines[start:]:
            found = re.match(r"\d+\s+(?:<\.\.\. )?(\w+)[( ]", line)
            if not found or found.group(1) in ("exited", "killed", "resumed"):
                continue
            call = found.group(1)
            calls.add(call)
            family = re.match(r"\d+\s+socket\((AF_\w+)", line)
            if family and family.group(1) not in families:
                problems.append(line)
            if re.match(r"\d+\s+(mmap|mprotect|pkey_mprotect)\(", line) and \
                    "PROT_WRITE" in line and "PROT_EXEC" in line:
                problems.append(line)
            path = re.search(r'"(/proc/[^"]*|/dev/[^"]*)"', line)
            if path and re.match(r"\d+\s+(open|openat|stat|newfstatat|access|readlink)", line):
                # libgcrypt asks whether the kernel is in FIPS mode; hidden, the answer is no.
                if path.group(1).startswith("/proc/") and not re.match(
                        r"/proc/(self|thread-self|\d+)(/|$)|/proc/sys/crypto/fips_enabled$",
                        path.group(1)):
                    problems.append(line)
                if path.group(1).startswith("/dev/") and not re.match(
                        r"/dev/(null|zero|full|random|urandom|tty|pts|ptmx|shm|log)(/|$)",
                        path.group(1)):
                    problems.append(line)
        calls -= {"execve"}  # systemd's own exec of the program
        self.assertEqual(sorted(calls - allowed), [], "calls outside SystemCallFilter")
        self.assertEqual(problems, [])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--packages", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--wine-run", default=os.path.join(ROOT, "scripts", "wine-run"))
    parser.add_argument("--objdump", default="i686-w64-mingw32-objdump")
    parser.add_argument("--windres", default="i686-w64-mingw32-windres")
    parser.add_argument("--nm", default="i686-w64-mingw32-nm")
    # The Windows package's release tree, whose images still have their symbols.
    parser.add_argument("--win-tree", default=None)
    parser.add_argument("kinds", nargs="*", default=["win", "linux"])
    parser.parse_args(namespace=CONFIG)
    CONFIG.work = os.path.abspath(CONFIG.work)
    os.makedirs(CONFIG.work, exist_ok=True)
    classes = {"win": WindowsPackage, "linux": LinuxPackage}
    suite = unittest.TestSuite()
    for kind in CONFIG.kinds:
        suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(classes[kind]))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
