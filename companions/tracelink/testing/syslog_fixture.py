#!/usr/bin/env python3
"""Runs a test program against a real rsyslogd of its own on loopback.

syslog_fixture.py PROGRAM [ARGS...]

Starts rsyslogd in the foreground with a private configuration (imtcp and imudp on free
127.0.0.1 ports, every message written to a file in a private folder), tells the program the
ports through ORL_SYSLOG_TCP, ORL_SYSLOG_UDP and ORL_SYSLOG_CONTROL, and ends rsyslogd by its
pid afterwards. The program drives the server through the control port, one line per command:
  stop      -> "ok"   the server has ended
  start     -> "ok"   the server listens again on the same ports
  received  -> "<n>" and n bytes: everything the server has written so far
The exit status is the program's.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The free-port helper is shared with the other test servers and the benchmark.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts"))
from loopback_port import free_port  # noqa: E402

START_LIMIT_S = 15
STOP_LIMIT_S = 10
RUN_LIMIT_S = 540

# One line per message; fields the test checks, separated by '|'.
CONFIG = """\
global(workDirectory="{folder}" maxMessageSize="64k")
module(load="imtcp")
module(load="imudp")
input(type="imtcp" address="127.0.0.1" port="{tcp}")
input(type="imudp" address="127.0.0.1" port="{udp}")
template(name="fields" type="string"
         string="%hostname%|%app-name%|%procid%|%msgid%|%timereported:::date-rfc3339%|%structured-data%|%msg%\\n")
action(type="omfile" file="{received}" template="fields")
"""


class Server:
    def __init__(self, folder):
        self.folder = folder
        self.tcp = free_port(socket.SOCK_STREAM)
        self.udp = free_port(socket.SOCK_DGRAM)
        self.received = os.path.join(folder, "received.log")
        self.config = os.path.join(folder, "rsyslog.conf")
        self.pidfile = os.path.join(folder, "rsyslogd.pid")
        with open(self.config, "w") as out:
            out.write(CONFIG.format(folder=folder, tcp=self.tcp, udp=self.udp,
                                    received=self.received))
        self.process = None

    def start(self):
        if self.process:
            return True
        output = open(os.path.join(self.folder, "rsyslogd.out"), "ab")
        self.process = subprocess.Popen(
            ["rsyslogd", "-n", "-f", self.config, "-i", self.pidfile],
            stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        output.close()
        deadline = time.monotonic() + START_LIMIT_S
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            try:
                socket.create_connection(("127.0.0.1", self.tcp), timeout=0.5).close()
                return True
            except OSError:
                time.sleep(0.05)
        self.stop()
        return False

    def stop(self):
        if not self.process:
            return
        self.process.terminate()
        try:
            self.process.wait(STOP_LIMIT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(STOP_LIMIT_S)
        self.process = None

    def contents(self):
        try:
            with open(self.received, "rb") as data:
                return data.read()
        except FileNotFoundError:
            return b""


def serve_control(listener, server, lock):
    while True:
        try:
            connection, _ = listener.accept()
        except OSError:
            return
        threading.Thread(target=serve_client, args=(connection, server, lock), daemon=True).start()


def serve_client(connection, server, lock):
    with connection, connection.makefile("rb") as requests:
        for request in requests:
            command = request.strip().decode("ascii", "replace")
            with lock:
                if command == "stop":
                    server.stop()
                    reply = b"ok\n"
                elif command == "start":
                    reply = b"ok\n" if server.start() else b"error: rsyslogd did not start\n"
                elif command == "received":
                    data = server.contents()
                    reply = str(len(data)).encode() + b"\n" + data
                else:
                    reply = b"error: unknown command\n"
            connection.sendall(reply)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    if not shutil.which("rsyslogd"):
        print("syslog_fixture: rsyslogd not found (scripts/setup.sh installs it)", file=sys.stderr)
        return 1
    folder = tempfile.mkdtemp(prefix="orl_syslog_")
    server = Server(folder)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if not server.start():
            print("syslog_fixture: rsyslogd did not start:", file=sys.stderr)
            sys.stderr.buffer.write(open(os.path.join(folder, "rsyslogd.out"), "rb").read())
            return 1
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        threading.Thread(target=serve_control, args=(listener, server, threading.Lock()),
                         daemon=True).start()
        environment = dict(os.environ, ORL_SYSLOG_TCP=str(server.tcp),
                           ORL_SYSLOG_UDP=str(server.udp),
                           ORL_SYSLOG_CONTROL=str(listener.getsockname()[1]))
        try:
            return subprocess.run(argv[1:], env=environment, timeout=RUN_LIMIT_S).returncode
        except subprocess.TimeoutExpired:
            print("syslog_fixture: the test did not end in time", file=sys.stderr)
            return 1
    finally:
        listener.close()
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
