#!/usr/bin/env python3
"""Checks the packages that scripts/package.sh made, as an administrator would use them.

usage: package_test.py --packages DIR --work DIR [--wine-run SCRIPT] [win] [linux]

win: the zip's files, their version resources and imports; then, unpacked into a fresh folder
and a fresh Wine prefix, keys made with the packaged vx-keygen.exe, "ORL.exe install", a write
and a read back with the packaged orl-client.exe, "ORL.exe kill", the Stopped state,
"ORL.exe uninstall" and the START and STOP lines of the log.
linux: the DEB's and the tar.gz's files, the DEB's control data and the systemd unit; then the
same round trip from the DEB's extracted tree, the service run as the unit runs it and stopped
with SIGTERM."""

import argparse
import configparser
import glob
import os
import re
import select
import shutil
import signal
import socket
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


def log_lines(folder):
    lines = []
    for sub, _, files in sorted(os.walk(os.path.join(folder, "Logs"))):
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
            self.assertEqual(data[3:], source.replace(b"\n", b"\r\n"))
        else:
            self.assertEqual(data, source)


class WindowsPackage(unittest.TestCase, TextChecks):
    @classmethod
    def setUpClass(cls):
        cls.version = project_version()
        cls.zip_path = os.path.join(CONFIG.packages, "ORL-%s-win32.zip" % cls.version)
        cls.top = "ORL-%s-win32/" % cls.version
        cls.programs = ["ORL.exe", "vx-keygen.exe", "orl-client.exe"]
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

    def expected_files(self):
        files = ["ORL", "vx-keygen", "orl-client", "orl-setup.sh"] + SETTINGS
        files += [name + ".so" for name in LIBRARIES]
        files = ["opt/orl/" + name for name in files] + ["usr/lib/systemd/system/orl.service"]
        if guide_source():
            files.append("opt/orl/doc/admin.md")
        return sorted(files)

    def extracted(self, name):
        folder = fresh_folder(name)
        done = run(["dpkg-deb", "-x", self.deb, folder])
        self.assertEqual(done.returncode, 0, done.stderr)
        return folder

    def test_contents(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout.decode().splitlines()
        deb_files = sorted(line.split()[-1].lstrip("./") for line in listing
                           if not line.startswith("d"))
        self.assertEqual(deb_files, self.expected_files())
        self.assertTrue(all(" root/root " in line for line in listing), listing)
        with tarfile.open(self.tgz) as t:
            tgz_files = sorted(m.name.lstrip("./") for m in t.getmembers() if not m.isdir())
        self.assertEqual(tgz_files, deb_files)
        folder = self.extracted("deb-contents")
        for name in SETTINGS:
            with open(os.path.join(folder, "opt/orl", name), "rb") as f:
                self.assertSettingsText(f.read(), name, crlf=False)
        if guide_source():
            with open(os.path.join(folder, "opt/orl/doc/admin.md"), "rb") as f:
                self.assertGuide(f.read(), crlf=False)
        for name in ["ORL", "vx-keygen", "orl-client", "orl-setup.sh"]:
            self.assertTrue(os.access(os.path.join(folder, "opt/orl", name), os.X_OK), name)

    def test_images_are_hardened(self):
        # Relocations read-only and bound at start; the stack protector's and the checked
        # calls' entries of the C library.
        folder = self.extracted("deb-hardening")
        names = ["ORL", "vx-keygen", "orl-client"] + [name + ".so" for name in LIBRARIES]
        checked = []
        for name in names:
            path = os.path.join(folder, "opt/orl", name)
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
            self.assertEqual(sorted(f.read().split()),
                             ["/opt/orl/ORL.ini", "/opt/orl/QK.ini",
                              "/opt/orl/srv_ZOVA_TPKT_Transport.ini"])
        for script in ["postinst", "prerm", "postrm"]:
            path = os.path.join(control, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            self.assertEqual(run(["sh", "-n", path]).returncode, 0, script)
        folder = self.extracted("deb-setup")
        self.assertEqual(run(["sh", "-n", os.path.join(folder, "opt/orl/orl-setup.sh")])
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

    def test_unit(self):
        folder = self.extracted("deb-unit")
        unit = os.path.join(folder, "usr/lib/systemd/system/orl.service")
        with open(unit) as f:
            settings = {}
            for line in f:
                if "=" in line and not line.startswith("#"):
                    key, value = line.rstrip("\n").split("=", 1)
                    settings[key] = value
        wanted = {"ExecStart": "/opt/orl/ORL run", "User": "orl", "NoNewPrivileges": "yes",
                  "ProtectSystem": "strict", "PrivateTmp": "yes", "ProtectHome": "yes",
                  "StateDirectory": "orl", "LogsDirectory": "orl", "Restart": "on-failure",
                  "KillSignal": "SIGTERM"}
        self.assertEqual({k: settings.get(k) for k in wanted}, wanted)
        self.assertIn("RestartSec", settings)
        self.assertIn("TimeoutStopSec", settings)
        # The store the unit's settings name lies in the folder the unit makes writable.
        with open(os.path.join(folder, "opt/orl/QK.ini")) as f:
            self.assertIn("\nPath=/var/lib/orl/QK.dat\n", f.read())
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            print("\nnote: no systemd-analyze here; the unit is not verified", file=sys.stderr)
            return
        # Verified against the extracted tree, where its program is.
        checked = os.path.join(CONFIG.work, "orl.service")
        with open(unit) as f, open(checked, "w") as out:
            out.write(f.read().replace("/opt/orl/", os.path.join(folder, "opt/orl/")))
        verified = run([analyze, "verify", checked])
        problems = [line for line in verified.stderr.decode().splitlines()
                    if "orl.service" in line or verified.returncode != 0]
        self.assertEqual((verified.returncode, problems), (0, []))

    def assertTemplateReads(self, folder, keygen):
        """The template, given real keys, is a settings file the envelope library accepts."""
        public = run([keygen, "public", "client/client.key"], cwd=folder)
        self.assertEqual(public.returncode, 0, public.stderr)
        with open(os.path.join(folder, "VX.ini.template")) as f:
            text = f.read()
        text = re.sub(r"(?m)^OwnKey=.*$", "OwnKey=server.key", text)
        text = re.sub(r"(?m)^PeerKey=.*$", "PeerKey=" + public.stdout.decode().strip(), text)
        with open(os.path.join(folder, "VX-from-template.ini"), "w") as f:
            f.write(text)
        checked = run([keygen, "check", "VX-from-template.ini"], cwd=folder)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_service_round_trip(self):
        folder = os.path.join(self.extracted("deb-service"), "opt/orl")
        port = free_port()
        set_keys(os.path.join(folder, "ORL.ini"), "Server",
                 {"LocalIP": "127.0.0.1", "LocalPort": str(port)})
        # Here the store stays in the extracted tree, not in the unit's /var/lib/orl.
        set_keys(os.path.join(folder, "QK.ini"), "Type2", {"Path": "QK.dat"})
        os.makedirs(os.path.join(folder, "client"))
        keygen = os.path.join(folder, "vx-keygen")
        made = run([keygen, "settings", "server.key", "client/client.key", "VX.ini",
                    "client/orl-client.ini", "0-255,5000-5009"], cwd=folder)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertTemplateReads(folder, keygen)

        # As the unit starts it: another working folder, no input.
        service = subprocess.Popen([os.path.join(folder, "ORL"), "run"], cwd="/",
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        try:
            self.assertTrue(wait_until(lambda: has_line(folder, SERVER_STARTED) or
                                       service.poll() is not None), "no START line")
            self.assertIsNone(service.poll(), "the service ended at start")
            self.assertTrue(listening(port))
            client = [os.path.join(folder, "orl-client")]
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
