#!/usr/bin/env python3
"""Drives the service host program as its users do and checks every console line, the exit
code, the files it writes and, under Wine, what the service control manager records.

usage: service_host_test.py --work DIR --probe EXE --system windows|posix [options] GROUP

GROUP is a test class below: Console (both systems), ServiceManager and ServiceLifeCycle (Wine:
the real service control manager). The probe is the host built over a scripted server (see
server_double.cpp); --real is the product itself, --bin the folder with its libraries."""

import argparse
import errno
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# The free-port helper is shared with the other test servers and the benchmark.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from loopback_port import free_port  # noqa: E402

CONFIG = argparse.Namespace()

DISPLAY = b'"ZOVA ORL Service"'
WAIT_SECONDS = 60  # bound on every wait for a process or a service state


def usage(program=b"ORL"):
    return [DISPLAY, b"Usage:",
            program + b" [install] | [uninstall] | [/?] | [run [-S]] | [kill]",
            b'   "install"   - install and run as service',
            b'   "uninstall" - stop and uninstall service',
            b'   "/?"        - show this help',
            b'   "run"       - run program as application or as service (option "-S")',
            b'   "kill"      - stop already running service']


NOT_INSTALLED = DISPLAY + b" is not installed in the system"
ALREADY_INSTALLED = DISPLAY + b" is already installed in the system"
INSTALL_OK = b'Install "ZOVA ORL Service" - OK'
INSTALL_FAIL = b'Error installing "ZOVA ORL Service" - '
UNINSTALL_OK = b'Uninstall "ZOVA ORL Service" - OK'
RUNNING_APP = b"Running as application - OK"
STOP_SIGNAL = b"Have a STOP signal..."
STOPPED_APP = b"Stop as application - OK"
STOP_OK = b"Stop service - OK [Status=0x3]"
STOP_FAIL = b"Stop service - FAIL "
ALREADY_STOPPED = STOP_FAIL + b'"Service already stopped"'
RUN_SERVICE_OK = b"Run as service - OK"

STOPPED, STOP_PENDING, RUNNING = 1, 3, 4
ERROR_SERVICE_DOES_NOT_EXIST = 1060
ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063
ERROR_INVALID_LEVEL = 124

# Argument of the list option -> names it carries (None: no list, no file).
LIST_CASES = [
    ("-L[Svc1,Svc2,Svc3]", [b"Svc1", b"Svc2", b"Svc3"]),
    ("-L[Svc1,,Svc2]", [b"Svc1", b"", b"Svc2"]),
    ("-L[Svc1]x", [b"Svc1]"]),
    ("-L[ a , b ]", [b"a", b"b"]),
    ("-L[   ]", []),
    ("-l[Svc1,Svc2]", None),
    ("-L[]", None),
    ("[Svc1]", None),
]


def windows():
    return CONFIG.system == "windows"


def runner():
    return [CONFIG.wine_run, CONFIG.wineprefix] if windows() else []


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Completed:
    def __init__(self, code, out, err):
        self.code, self.lines, self.err = code, out.split(b"\r\n"), err
        self.out = out
        if self.lines and self.lines[-1] == b"":
            self.lines.pop()


class Running:
    """A host process whose console lines are collected as they come."""

    def __init__(self, command, cwd, env=None):
        self.process = subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
        self.out = b""
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for chunk in iter(lambda: self.process.stdout.read1(4096), b""):
            with self.changed:
                self.out += chunk
                self.changed.notify_all()

    def wait_line(self, line):
        with self.changed:
            return self.changed.wait_for(lambda: line + b"\r\n" in self.out, WAIT_SECONDS)

    def interrupt(self, signal_number=signal.SIGINT):
        self.process.send_signal(signal_number)

    def finish(self):
        try:
            code = self.process.wait(WAIT_SECONDS)
        except subprocess.TimeoutExpired:
            self.process.kill()
            raise
        self.reader.join(WAIT_SECONDS)
        return Completed(code, self.out, self.process.stderr.read())


class Host:
    """A copy of a host program in a fresh folder of its own, with the files it may need."""

    def __init__(self, name, source, program_name="ORL", companions=()):
        self.folder = os.path.join(CONFIG.work, name)
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        suffix = ".exe" if windows() else ""
        self.exe = os.path.join(self.folder, program_name + suffix)
        shutil.copy2(source, self.exe)
        for companion in companions:
            shutil.copy2(companion, self.folder)

    def path(self, name):
        return os.path.join(self.folder, name)

    def run(self, *args, env=None):
        done = subprocess.run(runner() + [self.exe, *args], cwd=self.folder,
                              capture_output=True, timeout=WAIT_SECONDS * 2, env=env)
        return Completed(done.returncode, done.stdout, done.stderr)

    def start(self, *args, env=None):
        return Running(runner() + [self.exe, *args], self.folder, env=env)

    # The scripted server's steering files and its record of calls.
    def touch(self, name):
        open(self.path("double." + name), "w").close()

    def release(self, name):
        os.remove(self.path("double." + name))

    def release_holds(self):
        for name in ["hold-start", "hold-stop"]:
            if os.path.exists(self.path("double." + name)):
                self.release(name)

    def events(self):
        try:
            with open(self.path("double.events")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def wait_event(self, event):
        deadline = time.monotonic() + WAIT_SECONDS
        while event not in self.events() and time.monotonic() < deadline:
            time.sleep(0.02)
        return event in self.events()

    def list_file(self):
        try:
            with open(self.path("PreinstalledServices.lst"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None


LIBRARIES = ["QK", "VX", "srv_ZOVA_TPKT_Transport", "TraceLink"]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return True
    except OSError:
        return False


class RealHost(Host):
    """The product with its libraries and settings listening on a free loopback port."""

    def __init__(self, name):
        suffix = ".dll" if windows() else ".so"
        super().__init__(name, CONFIG.real,
                         companions=[os.path.join(CONFIG.bin, n + suffix) for n in LIBRARIES])
        self.port = free_port()
        # No statistics line at stop: the log holds the lines of the start and stop alone.
        with open(self.path("ORL.ini"), "wb") as f:
            f.write(b"[Server]\r\nLocalIP=127.0.0.1\r\nLocalPort=%d\r\n"
                    b"[Log]\r\nStatisticsPeriodMin=0\r\n" % self.port)

    def log_lines(self):
        lines = []
        for folder, _, files in sorted(os.walk(self.path("Logs"))):
            for name in sorted(files):
                with open(os.path.join(folder, name), "rb") as f:
                    lines += [line[13:] for line in f.read().split(b"\r\n") if line]
        return lines  # without the time stamps

    def wait_log(self, line, count=1):
        deadline = time.monotonic() + WAIT_SECONDS
        while self.log_lines().count(line) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.log_lines().count(line) >= count


SERVER_STARTED = b"START Security Server. "
SERVER_STOPPED = b"STOP Security Server: "
# A real host has no VX.ini: the envelope library, loaded at each start, says so first.
NO_ENVELOPE_SETTINGS = b"Envelope library: settings cannot be used, every call answers 254: "


def started_without_envelope_settings(lines):
    """The log lines with the envelope library's line cut to its head, the path left out."""
    return [NO_ENVELOPE_SETTINGS if line.startswith(NO_ENVELOPE_SETTINGS) and
            line.endswith(b'VX.ini"') else line for line in lines]

ERROR_SERVICE_SPECIFIC_ERROR = 1066


def failed_start_notice(name, code):
    return b"STATUS=Start failed: %s (code %d), see the log" % (name, code)


class PortHolder:
    """Holds a loopback port, listening, so that the server cannot bind it."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen()
        self.port = self.socket.getsockname()[1]


def failing_hosts():
    """(name, host, step name, step code): a product whose start fails in that step."""
    cases = []
    cases.append(("no-settings", Host("fail-no-settings", CONFIG.real), b"settings", 1))
    broken = RealHost("fail-broken-settings")
    with open(broken.path("ORL.ini"), "ab") as f:
        f.write(b"[Audit]\r\nWrites=maybe\r\n")  # not yes or no
    cases.append(("broken-settings", broken, b"settings", 1))
    for library, name, code in [("QK", b"store library", 2), ("VX", b"envelope library", 4)]:
        host = RealHost("fail-no-" + library)
        os.remove(host.path(library + (".dll" if windows() else ".so")))
        cases.append(("no-" + library, host, name, code))
    taken = RealHost("fail-port-taken")
    taken.holder = PortHolder()
    with open(taken.path("ORL.ini"), "wb") as f:
        f.write(b"[Server]\r\nLocalIP=127.0.0.1\r\nLocalPort=%d\r\n" % taken.holder.port)
    cases.append(("port-taken", taken, b"transport", 5))
    return cases


class NotifyListener:
    """A datagram socket standing in for systemd's NOTIFY_SOCKET, in a short scratch folder
    (a socket's path has at most 107 bytes)."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="orl-notify-")
        self.path = os.path.join(self.folder, "notify")
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)
        self.env = dict(os.environ, NOTIFY_SOCKET=self.path)

    def wait(self, timeout=WAIT_SECONDS):
        self.socket.settimeout(timeout)
        try:
            return self.socket.recv(4096)
        except socket.timeout:
            return None

    def pending(self):
        self.socket.setblocking(False)
        try:
            return self.socket.recv(4096)
        except BlockingIOError:
            return None

    def close(self):
        self.socket.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def sc_probe(*args):
    done = subprocess.run(runner() + [CONFIG.sc_probe, *map(str, args)], capture_output=True,
                          timeout=WAIT_SECONDS * 2)
    return done.returncode, done.stdout.decode("cp1251").strip()


def error_text(code):
    """The system's text for an error code, as the host quotes it (bytes)."""
    if windows():
        return sc_probe("errtext", code)[1].encode("cp1251")
    return os.strerror(code).encode()


def service_state():
    code, text = sc_probe("state")
    return int(text) if code == 0 else text


def wait_state(state):
    return sc_probe("wait", state, WAIT_SECONDS)[1]


def remove_service():
    sc_probe("remove")


# A service that stops as soon as it has started: Windows reports its start as done; Wine's
# manager sees its process end while it waits for the start and reports a time-out.
ERROR_SERVICE_REQUEST_TIMEOUT = 1053


def started_at_once():
    return [[RUN_SERVICE_OK],
            [b'Run as service - FAIL "' + error_text(ERROR_SERVICE_REQUEST_TIMEOUT) + b'"']]


def installed_and_stopped_at_once():
    return [[INSTALL_OK], [INSTALL_FAIL + error_text(ERROR_SERVICE_REQUEST_TIMEOUT)]]


def list_lines(names):
    return [b'Added preinstall administrative service from "' + n + b'"' for n in names]


def list_content(names):
    return b"".join(n + b"\r\n" for n in names)


class HostTestCase(unittest.TestCase):
    maxDiff = None

    def assertRun(self, result, lines, code):
        self.assertEqual(result.lines, lines, result.err)
        self.assertEqual(result.code, code, result.out)

    def check_list_cases(self, host, outcome_lines, code, clean=lambda: None):
        """install with each list argument: its lines, then the install outcome lines."""
        for argument, names in LIST_CASES:
            with self.subTest(argument=argument):
                if os.path.exists(host.path("PreinstalledServices.lst")):
                    os.remove(host.path("PreinstalledServices.lst"))
                result = host.run("install", argument)
                clean()
                self.assertRun(result, list_lines(names or []) + outcome_lines, code)
                self.assertEqual(host.list_file(), None if names is None else list_content(names))


class Console(HostTestCase):
    """The program from a console, the service not registered (on POSIX there is no manager:
    it never is)."""

    @classmethod
    def setUpClass(cls):
        if windows():
            remove_service()

    def setUp(self):
        self.host = Host("console-" + self._testMethodName, CONFIG.probe)

    def test_usage_and_refusals(self):
        cases = [
            ([], usage(), 1),
            (["/?"], usage(), 0),
            (["/?", "x", "y"], usage(), 0),
            (["bogus"], usage(), 1),
            (["kill", "x"], usage(), 1),
            (["uninstall"], [NOT_INSTALLED], 1),
            (["UnInstall", "x"], [NOT_INSTALLED], 1),
            (["run", "-S"], [NOT_INSTALLED] + usage(), 1),
            (["rUN", "-S", "x"], [NOT_INSTALLED] + usage(), 1),
        ]
        for args, lines, code in cases:
            with self.subTest(args=args):
                self.assertRun(self.host.run(*args), lines, code)

    def test_usage_names_the_program_without_folder_and_extension(self):
        for name in ["Other", "My.Host"]:
            with self.subTest(name=name):
                host = Host("console-named-" + name, CONFIG.probe, program_name=name)
                shown = os.path.splitext(os.path.basename(host.exe))[0]  # My.Host natively: My
                self.assertRun(host.run("/?"), usage(shown.encode()), 0)

    def test_kill_without_manager_reports_the_open_failure(self):
        result = self.host.run("KILL")
        text = error_text(ERROR_SERVICE_DOES_NOT_EXIST) if windows() else self.unsupported(result)
        self.assertRun(result, [STOP_FAIL + b'"' + text + b'"'], 1)

    def unsupported(self, result):
        """The one text of every failing manager call on POSIX: "not supported"."""
        texts = {os.strerror(e).encode() for e in (errno.ENOSYS, errno.ENOTSUP, errno.EOPNOTSUPP)}
        text = result.lines[-1].split(b'"')[-2] if b'"' in result.lines[-1] else b""
        self.assertIn(text, texts, result.lines)
        return text

    def test_list_option_cases(self):
        if windows():
            self.skipTest("installs for real under Wine: ServiceManager checks the list cases")
        text = self.unsupported(self.host.run("kill"))
        self.check_list_cases(self.host, [INSTALL_FAIL + text], 1)

    def test_list_file_that_cannot_be_written_ends_the_command(self):
        os.mkdir(self.host.path("PreinstalledServices.lst"))  # a folder in the file's place
        result = self.host.run("install", "-L[Svc1]")
        self.assertEqual(result.lines, list_lines([b"Svc1"]))
        self.assertIn(b"PreinstalledServices.lst", result.err)
        self.assertEqual(result.code, 1)
        if windows():
            self.assertEqual(service_state(), "error %d" % ERROR_SERVICE_DOES_NOT_EXIST)

    def test_console_that_cannot_be_written_ends_the_command(self):
        open(self.host.path("readonly"), "w").close()
        with open(self.host.path("readonly"), "rb") as read_only:
            done = subprocess.run(runner() + [self.host.exe, "/?"], stdout=read_only,
                                  stderr=subprocess.PIPE, timeout=WAIT_SECONDS)
        self.assertEqual(done.returncode, 1)
        self.assertNotEqual(done.stderr.strip(), b"")

    def test_run_until_interrupted(self):
        cases = [([], signal.SIGINT), (["-s"], signal.SIGINT), (["-S1"], signal.SIGINT)]
        if not windows():  # the break, close and shutdown events; Wine maps SIGINT alone
            cases += [([], signal.SIGQUIT), ([], signal.SIGHUP), ([], signal.SIGTERM)]
        for index, (option, signal_number) in enumerate(cases):
            with self.subTest(option=option, signal=signal_number.name):
                host = Host("console-run-%d" % index, CONFIG.probe)
                run = host.start("Run", *option)
                self.assertTrue(host.wait_event("started"))
                run.interrupt(signal_number)
                self.assertRun(run.finish(), [RUNNING_APP, STOP_SIGNAL, STOPPED_APP], 0)
                self.assertEqual(host.events(), ["start", "started", "stop", "stopped"])

    def test_interrupt_during_start_stops_once_the_start_is_done(self):
        self.host.touch("hold-start")
        run = self.host.start("run")
        self.assertTrue(self.host.wait_event("start"))
        run.interrupt()
        self.assertTrue(run.wait_line(STOP_SIGNAL))
        self.host.release("hold-start")
        self.assertRun(run.finish(), [RUNNING_APP, STOP_SIGNAL, STOPPED_APP], 0)
        self.assertEqual(self.host.events(), ["start", "started", "stop", "stopped"])

    def test_second_interrupt_ends_the_process_at_once(self):
        self.host.touch("hold-stop")
        run = self.host.start("run")
        self.assertTrue(self.host.wait_event("started"))
        run.interrupt()
        self.assertTrue(self.host.wait_event("stop"))
        run.interrupt()
        result = run.finish()
        self.host.release("hold-stop")
        self.assertEqual(result.lines, [RUNNING_APP, STOP_SIGNAL])
        self.assertEqual(self.host.events(), ["start", "started", "stop"])

    def test_failed_start_shows_nothing_between_the_two_lines(self):
        self.host.touch("fail-start")
        self.assertRun(self.host.run("run"), [RUNNING_APP, STOPPED_APP], 1)
        self.assertEqual(self.host.events(), ["start", "start-failed"])

    def test_real_program_runs_until_interrupted(self):
        if not CONFIG.real:
            self.skipTest("the product is built once the server is")
        host = RealHost("console-real-run")
        run = host.start("run")
        self.assertTrue(host.wait_log(SERVER_STARTED), host.log_lines())
        self.assertTrue(listening(host.port))
        run.interrupt()
        self.assertRun(run.finish(), [RUNNING_APP, STOP_SIGNAL, STOPPED_APP], 0)
        self.assertEqual(started_without_envelope_settings(host.log_lines()),
                         [NO_ENVELOPE_SETTINGS, SERVER_STARTED, SERVER_STOPPED])

    def notify_listener(self):
        if windows():
            self.skipTest("the Windows manager learns the state from the status reports")
        if not CONFIG.real:
            self.skipTest("the product is built once the server is")
        listener = NotifyListener()
        self.addCleanup(listener.close)
        return listener

    def test_real_program_tells_systemd_ready_once_listening_and_stopping(self):
        listener = self.notify_listener()
        host = RealHost("console-real-notify")
        run = host.start("run", env=listener.env)
        self.assertEqual(listener.wait(), b"READY=1")
        self.assertTrue(listening(host.port))
        self.assertIn(SERVER_STARTED, host.log_lines())
        run.interrupt(signal.SIGTERM)
        self.assertRun(run.finish(), [RUNNING_APP, STOP_SIGNAL, STOPPED_APP], 0)
        self.assertEqual(listener.pending(), b"STOPPING=1")
        self.assertEqual(listener.pending(), None)

    def test_real_program_tells_systemd_the_step_its_start_failed_in(self):
        listener = self.notify_listener()
        for name, host, step, code in failing_hosts():
            with self.subTest(case=name):
                self.assertRun(host.run("run", env=listener.env), [RUNNING_APP, STOPPED_APP], 1)
                self.assertEqual(listener.pending(), failed_start_notice(step, code))
                self.assertEqual(listener.pending(), None)

    def test_real_program_without_settings_fails_its_start(self):
        if not CONFIG.real:
            self.skipTest("the product is built once the server is")
        host = Host("console-real", CONFIG.real)
        self.assertRun(host.run("run"), [RUNNING_APP, STOPPED_APP], 1)
        self.assertRun(host.run("/?"), usage(), 0)


class ServiceManager(HostTestCase):
    """The registration commands and the service's status protocol through Wine's manager,
    with the scripted server."""

    def setUp(self):
        if not windows():
            self.skipTest("needs a service control manager")
        remove_service()
        self.host = Host("scm-" + self._testMethodName, CONFIG.probe)

    def tearDown(self):
        self.host.release_holds()  # a failed check must not leave the service held
        remove_service()

    def install(self, *args):
        self.assertRun(self.host.run("install", *args), [INSTALL_OK], 0)

    def test_life_cycle(self):
        names = [b"Svc1", b"Svc2", b"Svc3"]
        self.assertRun(self.host.run("install", "-L[Svc1,Svc2,Svc3]"),
                       list_lines(names) + [INSTALL_OK], 0)
        self.assertEqual(self.host.list_file(), list_content(names))
        self.assertEqual(wait_state(RUNNING), str(RUNNING))
        self.assertEqual(sc_probe("exit"), (0, "%d 0 0" % RUNNING))
        self.assertRun(self.host.run("kill"), [STOP_OK], 0)
        self.assertEqual(wait_state(STOPPED), str(STOPPED))
        self.assertEqual(sc_probe("exit"), (0, "%d 0 0" % STOPPED))  # a stop is no failure
        self.assertEqual(self.host.events(), ["start", "started", "stop", "stopped"])
        self.assertRun(self.host.run("kill"), [ALREADY_STOPPED], 1)
        self.assertRun(self.host.run("run", "-S"), [RUN_SERVICE_OK], 0)
        self.assertEqual(wait_state(RUNNING), str(RUNNING))
        self.assertRun(self.host.run("KILL"), [STOP_OK], 0)
        self.assertEqual(wait_state(STOPPED), str(STOPPED))
        self.assertRun(self.host.run("uninstall"), [UNINSTALL_OK], 0)
        self.assertEqual(service_state(), "error %d" % ERROR_SERVICE_DOES_NOT_EXIST)
        self.assertRun(self.host.run("uninstall"), [NOT_INSTALLED], 1)
        missing = error_text(ERROR_SERVICE_DOES_NOT_EXIST)
        self.assertRun(self.host.run("kill"), [STOP_FAIL + b'"' + missing + b'"'], 1)
        self.assertRun(self.host.run("run", "-S"), [NOT_INSTALLED] + usage(), 1)

    def test_registration(self):
        self.install()
        code, config = sc_probe("config")
        self.assertEqual(config.splitlines(), [
            "type=0x10", "start=2", "error=1", 'path="%s"' % windows_path(self.host.exe),
            "account=LocalSystem", "display=ZOVA ORL Service"])
        self.assertEqual(sc_probe("description"), (0, "1 30 ZOVA Software control service"))
        # Restart after a minute, twice, then nothing; counted afresh after a day. Wine takes
        # the actions (install says nothing more) but cannot give them back: ERROR_INVALID_LEVEL.
        code, recovery = sc_probe("recovery")
        if code == 0:
            self.assertEqual(recovery.splitlines(), ["reset=86400", "1 60000", "1 60000", "0 0"])
        else:
            self.assertEqual(recovery, "error %d" % ERROR_INVALID_LEVEL)

    def test_registered_rules(self):
        self.install()
        self.assertRun(self.host.run("kill"), [STOP_OK], 0)
        self.assertEqual(wait_state(STOPPED), str(STOPPED))
        self.host.touch("fail-start")  # the runs as application below end at once
        connect_fail = (b'Start service FAIL "' +
                        error_text(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) + b'"')
        cases = [
            ([], [connect_fail] + usage(), 1),
            (["bogus"], [connect_fail] + usage(), 1),
            (["uninstall", "x"], [connect_fail] + usage(), 1),
            (["kill", "x"], [connect_fail] + usage(), 1),
            (["/?", "x"], usage(), 0),
            (["Install"], [ALREADY_INSTALLED], 1),
            (["run", "-s"], [RUNNING_APP, STOPPED_APP], 1),
            (["RUN", "x"], [RUNNING_APP, STOPPED_APP], 1),
        ]
        for args, lines, code in cases:
            with self.subTest(args=args):
                self.assertRun(self.host.run(*args), lines, code)
        self.assertEqual(self.host.list_file(), None)
        self.check_list_cases(self.host, [ALREADY_INSTALLED], 1)

    def test_install_writes_the_list_before_installing(self):
        for argument, names in LIST_CASES:
            with self.subTest(argument=argument):
                host = Host("scm-list", CONFIG.probe)
                self.assertRun(host.run("install", argument), list_lines(names or []) + [INSTALL_OK], 0)
                self.assertEqual(host.list_file(), None if names is None else list_content(names))
                remove_service()

    def test_install_whose_start_fails_stays_registered_and_described(self):
        host = Host("scm-noconnect", CONFIG.noconnect)
        result = host.run("install")
        self.assertEqual(len(result.lines), 1, result.lines)
        self.assertTrue(result.lines[0].startswith(INSTALL_FAIL), result.lines)
        text = result.lines[0][len(INSTALL_FAIL):]
        self.assertTrue(text and text.rstrip(b". ") == text, result.lines)
        self.assertEqual(result.code, 1)
        self.assertEqual(service_state(), STOPPED)
        self.assertEqual(sc_probe("description"), (0, "1 30 ZOVA Software control service"))

    def test_controls(self):
        self.install()
        self.assertEqual(wait_state(RUNNING), str(RUNNING))
        self.assertEqual(sc_probe("accepted"), (0, "0x5"))  # stop and shutdown
        # Only the system sends Shutdown, at its own shutdown: the manager refuses it from a
        # program (ERROR_INVALID_PARAMETER), Wine as Windows. The unit tests run its path.
        self.assertEqual(sc_probe("control", 5), (1, "error 87"))
        self.assertEqual(sc_probe("control", 4), (0, "ok %d" % RUNNING))  # interrogate
        self.assertEqual(sc_probe("control", 128), (0, "ok %d" % RUNNING))  # not ours: ignored
        self.assertEqual(service_state(), RUNNING)
        self.host.touch("hold-stop")
        self.assertEqual(sc_probe("control", 1), (0, "ok %d" % STOP_PENDING))
        self.assertTrue(self.host.wait_event("stop"))
        self.assertEqual(service_state(), STOP_PENDING)
        self.assertRun(self.host.run("kill"), [ALREADY_STOPPED], 1)
        self.host.release("hold-stop")
        self.assertEqual(wait_state(STOPPED), str(STOPPED))
        self.assertEqual(self.host.events(), ["start", "started", "stop", "stopped"])

    def test_failed_start_stops_the_service_directly(self):
        self.install()
        self.assertRun(self.host.run("kill"), [STOP_OK], 0)
        self.assertEqual(wait_state(STOPPED), str(STOPPED))
        self.assertEqual(sc_probe("exit"), (0, "%d 0 0" % STOPPED))
        # The step the start names, and a start that names none: the unexpected error's code.
        for content, code in [("4", 4), ("", 6)]:
            with self.subTest(step=content):
                with open(self.host.path("double.fail-start"), "w") as f:
                    f.write(content)
                self.assertIn(self.host.run("run", "-S").lines, started_at_once())
                self.assertEqual(wait_state(STOPPED), str(STOPPED))
                self.assertEqual(self.host.events()[-2:], ["start", "start-failed"])
                self.assertEqual(sc_probe("exit"),
                                 (0, "%d %d %d" % (STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, code)))
                self.assertRun(self.host.run("kill"), [ALREADY_STOPPED], 1)
        self.assertEqual(self.host.events(), ["start", "started", "stop", "stopped"] +
                         ["start", "start-failed"] * 2)

    def test_uninstall_of_a_running_service_takes_effect_when_it_stops(self):
        self.install()
        self.assertEqual(wait_state(RUNNING), str(RUNNING))
        self.assertRun(self.host.run("uninstall"), [UNINSTALL_OK], 0)
        self.assertEqual(service_state(), RUNNING)
        self.assertRun(self.host.run("kill"), [STOP_OK], 0)
        deadline = time.monotonic() + WAIT_SECONDS
        while service_state() != "error %d" % ERROR_SERVICE_DOES_NOT_EXIST:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.1)


class ServiceLifeCycle(HostTestCase):
    """The product with its real server and libraries under Wine's manager."""

    def setUp(self):
        if not windows():
            self.skipTest("needs a service control manager")
        if not CONFIG.real:
            self.skipTest("the product is built once the server is")
        remove_service()

    def tearDown(self):
        remove_service()

    def test_life_cycle(self):
        host = RealHost("life-cycle")
        self.assertRun(host.run("install"), [INSTALL_OK], 0)
        self.assertEqual(wait_state(RUNNING), str(RUNNING))
        self.assertTrue(listening(host.port))
        self.assertEqual(sc_probe("exit"), (0, "%d 0 0" % RUNNING))
        self.assertEqual(sc_probe("control", 4), (0, "ok %d" % RUNNING))  # interrogate
        self.assertRun(host.run("kill"), [STOP_OK], 0)
        self.assertEqual(wait_state(STOPPED), str(STOPPED))
        self.assertFalse(listening(host.port))
        self.assertRun(host.run("kill"), [ALREADY_STOPPED], 1)
        self.assertRun(host.run("run", "-S"), [RUN_SERVICE_OK], 0)
        self.assertEqual(wait_state(RUNNING), str(RUNNING))
        self.assertTrue(listening(host.port))
        self.assertRun(host.run("kill"), [STOP_OK], 0)
        self.assertEqual(wait_state(STOPPED), str(STOPPED))
        self.assertRun(host.run("uninstall"), [UNINSTALL_OK], 0)
        self.assertRun(host.run("uninstall"), [NOT_INSTALLED], 1)
        self.assertEqual(started_without_envelope_settings(host.log_lines()),
                         [NO_ENVELOPE_SETTINGS, SERVER_STARTED, SERVER_STOPPED] * 2)

    def test_failed_start_records_the_step_as_service_specific_exit_code(self):
        for name, host, _, code in failing_hosts():
            with self.subTest(case=name):
                remove_service()  # also after a case that failed
                self.assertIn(host.run("install").lines, installed_and_stopped_at_once())
                self.assertEqual(wait_state(STOPPED), str(STOPPED))
                failed = (0, "%d %d %d" % (STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, code))
                self.assertEqual(sc_probe("exit"), failed)
                # Started again through StartService, as the system and "sc start" start it.
                self.assertIn(sc_probe("start"), [(0, "ok"), (1, "error %d"
                                                             % ERROR_SERVICE_REQUEST_TIMEOUT)])
                self.assertEqual(wait_state(STOPPED), str(STOPPED))
                self.assertEqual(sc_probe("exit"), failed)
                self.assertRun(host.run("uninstall"), [UNINSTALL_OK], 0)

    def test_service_without_settings_stops_at_once(self):
        host = Host("life-nosettings", CONFIG.real)
        self.assertIn(host.run("install").lines, installed_and_stopped_at_once())
        self.assertEqual(wait_state(STOPPED), str(STOPPED))
        self.assertRun(host.run("kill"), [ALREADY_STOPPED], 1)
        self.assertRun(host.run("uninstall"), [UNINSTALL_OK], 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--system", choices=["windows", "posix"], required=True)
    parser.add_argument("--real")
    parser.add_argument("--bin")
    parser.add_argument("--wine-run")
    parser.add_argument("--wineprefix")
    parser.add_argument("--sc-probe")
    parser.add_argument("--noconnect")
    parser.add_argument("group")
    parser.parse_args(namespace=CONFIG)
    os.makedirs(CONFIG.work, exist_ok=True)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(globals()[CONFIG.group])
    keeper = start_keeper() if windows() else None
    try:
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    finally:
        if keeper:
            keeper.stdin.close()
            keeper.wait(WAIT_SECONDS)
    sys.exit(0 if result.wasSuccessful() else 1)


def start_keeper():
    """Holds the prefix's Wine session open for the whole group: Wine ends every process of a
    prefix, running services too, as soon as no ordinary program runs there, and its next
    session starts the automatic-start services again."""
    keeper = subprocess.Popen(runner() + [CONFIG.sc_probe, "keep"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    if keeper.stdout.readline().strip() != b"ready":
        raise RuntimeError("the Wine session did not start")
    return keeper


if __name__ == "__main__":
    main()
