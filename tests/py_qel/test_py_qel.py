"""Tests of the Python module py_qel, run against the built module.

The module is found through PYTHONPATH; the text test server program named
by QEL_TEST_SERVER answers the requests (see text_test_server.h for its
commands). Servers run on free loopback ports; every fixture shuts its
servers and clients down within a time limit.
"""

import glob
import os
import select
import signal
import socket
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
import time
import unittest

import py_qel

VERSION = "py_qel V0.2 with QEL v02-25-01"
TIMEOUT_TEXT = "reply timeout"
SERVER_PROGRAM = os.environ.get("QEL_TEST_SERVER", "")


def free_port():
    """A TCP port on 127.0.0.1 that the kernel had free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def refusing_port(test):
    """A port on 127.0.0.1 on which nothing can listen until `test` ends.

    A socket bound to it, never listening, holds it: connections are refused,
    and no server of another test can take it meanwhile.
    """
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    test.addCleanup(holder.close)
    holder.bind(("127.0.0.1", 0))
    return holder.getsockname()[1]


def elapsed(fn, *args):
    """(result of fn(*args), seconds it took)."""
    start = time.monotonic()
    result = fn(*args)
    return result, time.monotonic() - start


class TextServer:
    """The text test server program, listening on a free loopback port."""

    def __init__(self, start_timeout=15.0):
        if not SERVER_PROGRAM:
            raise unittest.SkipTest("QEL_TEST_SERVER is not set")
        for _ in range(5):
            self.port = free_port()
            self.output = tempfile.TemporaryFile()
            self.process = subprocess.Popen(
                [SERVER_PROGRAM, str(self.port)],
                stdin=subprocess.PIPE, stdout=self.output, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + start_timeout
            while time.monotonic() < deadline and self.process.poll() is None:
                if b"READY %d" % self.port in self._text():
                    return
                time.sleep(0.02)
            self.stop()
        raise RuntimeError("the text test server did not start")

    def _text(self):
        self.output.seek(0)
        return self.output.read()

    def stop(self, timeout=20.0):
        """Ends the server: closes its input, then kills it after `timeout`."""
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)
        self.output.close()


def run_python(code, timeout, env=None, cwd=None):
    """Runs `code` in a fresh interpreter that finds the module.

    `env` adds to the environment (a value of None removes the variable);
    `cwd` is the interpreter's working directory. Returns (exit code,
    standard output, standard error, seconds).
    """
    environment = dict(os.environ, **(env or {}))
    environment = {name: value for name, value in environment.items() if value is not None}
    start = time.monotonic()
    done = subprocess.run([sys.executable, "-B", "-c", textwrap.dedent(code)],
                          capture_output=True, timeout=timeout, env=environment, cwd=cwd)
    return (done.returncode, done.stdout.decode("utf-8", "replace"),
            done.stderr.decode("utf-8", "replace"), time.monotonic() - start)


class ServerTestCase(unittest.TestCase):
    """One text server for the whole class; clients end with their test."""

    @classmethod
    def setUpClass(cls):
        cls.server = TextServer()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def connected_client(self):
        """A client of the class's server that has had one reply."""
        cid = py_qel.new_client(self.server.port, "127.0.0.1")
        self.assertNotEqual(cid, 0)
        self.addCleanup(self.delete_connected, cid)
        self.assertEqual(py_qel.send_message(cid, "hello"), 0)
        self.assertEqual(py_qel.get_reply(cid, 10), (0, "echo:hello"))
        return cid

    @staticmethod
    def delete_connected(cid):
        # The stop wakes the receiver from its receive wait.
        py_qel.del_client(cid)


class VersionTest(unittest.TestCase):

    def test_version_names_module_and_library(self):
        """version() gives the module's and the library's versions."""
        self.assertEqual(py_qel.version(), VERSION)

    def test_version_ignores_arguments(self):
        """version(1, 2) accepts and ignores its arguments."""
        self.assertEqual(py_qel.version(1, 2), VERSION)
        self.assertEqual(py_qel.version("x", None, [3]), VERSION)

    def test_methods_and_documentation(self):
        """The five methods carry their documentation texts."""
        for name in ("version", "new_client", "send_message", "get_reply", "del_client"):
            self.assertEqual(getattr(py_qel, name).__doc__, name + "() doc string")
        self.assertIsNone(py_qel.__doc__)


class SourceFolderTest(unittest.TestCase):
    """`import py_qel` run from the repository root, whose py_qel/ folder Python finds first."""

    ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

    def test_built_module_on_the_path_is_the_one_imported(self):
        """With the built module's directory on PYTHONPATH the importer gets the built module."""
        built = os.path.dirname(os.path.abspath(py_qel.__file__))
        code, out, err, _ = run_python("""
            import py_qel
            print(py_qel.__file__)
            print(py_qel.version())
            print(py_qel.get_reply(0, -1))
            """, 30, env={"PYTHONPATH": built}, cwd=self.ROOT)
        self.assertEqual(code, 0, err)
        self.assertEqual(out.splitlines(), [py_qel.__file__, VERSION, str((1, TIMEOUT_TEXT))])

    def test_module_not_on_the_path_says_how_to_build_it(self):
        """Without the built module the import fails with an ImportError that says what to do."""
        code, _, err, _ = run_python("import py_qel", 30, env={"PYTHONPATH": None}, cwd=self.ROOT)
        self.assertNotEqual(code, 0)
        self.assertIn("ImportError: the py_qel module is not built or not on the path", err)
        self.assertIn("scripts/setup.sh", err)
        self.assertIn("build/default/py_qel on PYTHONPATH", err)
        self.assertNotIn("AttributeError", err)

    def test_module_built_for_another_interpreter_is_named(self):
        """A module on the path built only for another Python version gives an ImportError naming both interpreters."""
        other = "cpython-%d%d" % (sys.version_info[0], sys.version_info[1] + 1)
        with tempfile.TemporaryDirectory() as directory:
            open(os.path.join(directory, "py_qel.%s-x86_64-linux-gnu.so" % other), "wb").close()
            code, _, err, _ = run_python("import py_qel", 30, env={"PYTHONPATH": directory}, cwd=self.ROOT)
        self.assertNotEqual(code, 0)
        self.assertIn("ImportError: the py_qel module", err)
        self.assertIn("was built for CPython %d.%d, not for this interpreter %s (Python %d.%d)"
                      % (sys.version_info[0], sys.version_info[1] + 1, sys.executable,
                         sys.version_info[0], sys.version_info[1]), err)
        self.assertIn("scripts/setup.sh", err)


def other_interpreter():
    """(path, extension suffix) of an installed CPython 3 with headers whose modules this one cannot load, or None."""
    pyenv = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    def version(path):
        return [int(part) if part.isdigit() else 0 for part in path.split(os.sep)[-3].split(".")]
    # The newest first.
    candidates = sorted(glob.glob(os.path.join(pyenv, "versions", "3.*", "bin", "python3")), key=version, reverse=True)
    mine = sysconfig.get_config_var("EXT_SUFFIX")
    probe = ("import os, sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX')); "
             "print(os.path.isfile(os.path.join(sysconfig.get_paths()['include'], 'Python.h')))")
    for path in candidates + ["/usr/bin/python3"]:
        try:
            done = subprocess.run([path, "-c", probe], capture_output=True, timeout=10, text=True)
        except (OSError, subprocess.TimeoutExpired):
            continue
        lines = done.stdout.split()
        if done.returncode == 0 and len(lines) == 2 and lines[0] != mine and lines[1] == "True":
            return path, lines[0]
    return None


class SetupTest(unittest.TestCase):
    """The build follows the python3 on PATH when it changes."""

    ROOT = SourceFolderTest.ROOT

    def configure(self, build, python_dir):
        """Runs the set-up's configure step for `build` with `python_dir` first on PATH; its output."""
        env = dict(os.environ, PATH=python_dir + os.pathsep + os.environ.get("PATH", ""))
        done = subprocess.run([os.path.join(self.ROOT, "scripts", "configure.sh"), "default", build],
                              capture_output=True, text=True, timeout=120, env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_build_is_reconfigured_for_another_python3_on_path(self):
        """A build configured for one interpreter is reconfigured, with one line, when python3 on PATH is another, and its module loads there."""
        found = other_interpreter()
        if found is None:
            self.skipTest("no second CPython 3 interpreter with headers is installed")
        other, suffix = found
        with tempfile.TemporaryDirectory() as scratch:
            build = os.path.join(scratch, "build")
            pythons = {}
            for name, interpreter in (("first", sys.executable), ("other", other)):
                pythons[name] = os.path.join(scratch, name)
                os.mkdir(pythons[name])
                os.symlink(interpreter, os.path.join(pythons[name], "python3"))
            self.assertEqual(self.configure(build, pythons["first"]), "")
            line = "Reconfiguring %s for the Python interpreter %s (it was configured for %s)\n" % (
                build, os.path.join(pythons["other"], "python3"), os.path.join(pythons["first"], "python3"))
            self.assertEqual(self.configure(build, pythons["other"]), line)
            self.assertEqual(self.configure(build, pythons["other"]), "")
            done = subprocess.run(["cmake", "--build", build, "-j4", "--target", "py_qel"],
                                  capture_output=True, text=True, timeout=240)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(glob.glob(os.path.join(build, "py_qel", "py_qel.*.so")),
                             [os.path.join(build, "py_qel", "py_qel" + suffix)])
            loaded = subprocess.run([other, "-c", "import py_qel; print(py_qel.version())"],
                                    capture_output=True, text=True, timeout=30,
                                    env=dict(os.environ, PYTHONPATH=os.path.join(build, "py_qel")))
            self.assertEqual((loaded.returncode, loaded.stdout), (0, VERSION + "\n"), loaded.stderr)


class NoNetworkTest(unittest.TestCase):

    @staticmethod
    def resources():
        return len(os.listdir("/proc/self/task")), sorted(os.listdir("/proc/self/fd"))

    def test_new_client_opens_no_socket_and_starts_no_thread(self):
        """new_client() and new_client(7000) create clients without any thread or socket."""
        before = self.resources()
        ids = [py_qel.new_client(), py_qel.new_client(7000), py_qel.new_client(7000, "example")]
        try:
            self.assertEqual(self.resources(), before)
            self.assertNotIn(0, ids)
            self.assertEqual(len(set(ids)), len(ids))
            for cid in ids:
                self.assertIsInstance(cid, int)
                self.assertTrue(-2**31 <= cid < 2**31)
        finally:
            for cid in ids:
                self.assertEqual(py_qel.del_client(cid), 0)
        self.assertEqual(self.resources(), before)

    def test_deleting_a_client_takes_a_second(self):
        """del_client of a client that never sent pauses 1 s and returns 0."""
        cid = py_qel.new_client(7000)
        result, seconds = elapsed(py_qel.del_client, cid)
        self.assertEqual(result, 0)
        self.assertGreaterEqual(seconds, 1.0)


class UnknownIdTest(unittest.TestCase):

    def unknown_ids(self):
        cid = py_qel.new_client(7000)
        py_qel.del_client(cid)
        return [0, 987654321, -5, cid]  # 0, never given, negative, deleted

    def test_send_message_to_unknown_id_returns_one_at_once(self):
        """send_message with an id not in the table returns 1 and sends nothing."""
        for cid in self.unknown_ids():
            result, seconds = elapsed(py_qel.send_message, cid, "text")
            self.assertEqual(result, 1, cid)
            self.assertLess(seconds, 0.05, cid)

    def test_get_reply_of_unknown_id_times_out_at_once(self):
        """get_reply with an id not in the table gives (1, "reply timeout") without polling."""
        for cid in self.unknown_ids():
            for args in ((cid,), (cid, 5)):
                result, seconds = elapsed(py_qel.get_reply, *args)
                self.assertEqual(result, (1, TIMEOUT_TEXT), args)
                self.assertLess(seconds, 0.05, args)

    def test_del_client_of_unknown_id_returns_zero(self):
        """del_client with an id not in the table returns 0 and does nothing."""
        for cid in self.unknown_ids():
            result, seconds = elapsed(py_qel.del_client, cid)
            self.assertEqual(result, 0, cid)
            self.assertLess(seconds, 0.05, cid)


class GetReplyTimingTest(unittest.TestCase):

    def setUp(self):
        self.cid = py_qel.new_client(7000)
        self.addCleanup(py_qel.del_client, self.cid)

    def test_negative_timeout_returns_at_once(self):
        """get_reply(id, -1) returns (1, "reply timeout") without polling."""
        for timeout in (-1, -2**31):
            result, seconds = elapsed(py_qel.get_reply, self.cid, timeout)
            self.assertEqual(result, (1, TIMEOUT_TEXT))
            self.assertLess(seconds, 0.05)

    def test_zero_timeout_polls_once(self):
        """get_reply(id, 0) polls once and pauses 100 ms."""
        result, seconds = elapsed(py_qel.get_reply, self.cid, 0)
        self.assertEqual(result, (1, TIMEOUT_TEXT))
        self.assertGreaterEqual(seconds, 0.1)
        self.assertLess(seconds, 0.6)

    def test_default_timeout_polls_eleven_times(self):
        """get_reply(id) and get_reply(id, 1) poll 11 times over about 1.1 s."""
        for args in ((self.cid,), (self.cid, 1)):
            result, seconds = elapsed(py_qel.get_reply, *args)
            self.assertEqual(result, (1, TIMEOUT_TEXT))
            self.assertGreaterEqual(seconds, 1.1)
            self.assertLess(seconds, 2.5)


class InterruptTest(unittest.TestCase):
    """Signals that arrive while get_reply waits, in a child interpreter."""

    def test_sigint_ends_get_reply_with_keyboard_interrupt(self):
        """SIGINT a second into get_reply(c, 20) or get_reply(c, 2**31 - 1) raises KeyboardInterrupt at once."""
        child = self.waiting_child("""
            import py_qel
            cid = py_qel.new_client(7000)
            for timeout in (20, 2**31 - 1):
                print("WAITING", flush=True)
                try:
                    print("RETURNED", py_qel.get_reply(cid, timeout), flush=True)
                except KeyboardInterrupt:
                    print("INTERRUPTED", flush=True)
            """)
        lines = []
        for timeout in (20, 2**31 - 1):
            self.assertEqual(self.next_line(child, 15), "WAITING")
            time.sleep(1.0)  # well inside the wait
            child.send_signal(signal.SIGINT)
            sent = time.monotonic()
            lines.append((timeout, self.next_line(child, 5)))
            self.assertLess(time.monotonic() - sent, 2.0, timeout)
        self.assertEqual(lines, [(20, "INTERRUPTED"), (2**31 - 1, "INTERRUPTED")])

    def test_handler_that_returns_leaves_the_wait_alone(self):
        """A signal whose handler returns normally runs the handler; get_reply still waits its whole timeout."""
        child = self.waiting_child("""
            import signal, time, py_qel
            handled = []
            signal.signal(signal.SIGUSR1, lambda number, frame: handled.append(number))
            cid = py_qel.new_client(7000)
            print("WAITING", flush=True)
            start = time.monotonic()
            result = py_qel.get_reply(cid, 2)
            print("RETURNED", result, len(handled), time.monotonic() - start >= 2.0, flush=True)
            """)
        self.assertEqual(self.next_line(child, 15), "WAITING")
        time.sleep(0.5)
        child.send_signal(signal.SIGUSR1)
        self.assertEqual(self.next_line(child, 10), "RETURNED (1, 'reply timeout') 1 True")

    def waiting_child(self, code):
        """A child interpreter running `code`, its output on an unbuffered pipe; killed when the test ends."""
        child = subprocess.Popen([sys.executable, "-B", "-c", textwrap.dedent(code)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, bufsize=0)
        self.addCleanup(self.end_child, child)
        return child

    @staticmethod
    def next_line(child, timeout):
        """The child's next output line, or None when none comes within `timeout` s.

        The pipe is unbuffered, so select() sees every line that has not been read.
        """
        ready, _, _ = select.select([child.stdout], [], [], timeout)
        return child.stdout.readline().decode().strip() if ready else None

    @staticmethod
    def end_child(child):
        if child.poll() is None:
            child.kill()
        child.wait(10)
        child.stdout.close()


class ArgumentTest(unittest.TestCase):

    def setUp(self):
        self.cid = py_qel.new_client(7000)
        self.addCleanup(py_qel.del_client, self.cid)

    def test_wrong_arguments_raise_type_error_naming_the_method(self):
        """Wrong argument types or counts raise TypeError naming the method."""
        cases = [
            ("new_client", ("7000",)),
            ("new_client", (7000, 5)),
            ("new_client", (7000, "host", 1)),
            ("send_message", ()),
            ("send_message", (self.cid,)),
            ("send_message", ("1", "text")),
            ("send_message", (self.cid, b"bytes")),
            ("send_message", (self.cid, "text", 3)),
            ("get_reply", ()),
            ("get_reply", ("1",)),
            ("get_reply", (self.cid, "1")),
            ("get_reply", (self.cid, 1.5)),
            ("get_reply", (self.cid, 1, 2)),
            ("del_client", ()),
            ("del_client", ("1",)),
            ("del_client", (self.cid, 5)),
        ]
        for name, args in cases:
            with self.assertRaises(TypeError, msg=(name, args)) as caught:
                getattr(py_qel, name)(*args)
            self.assertIn(name, str(caught.exception), (name, args))
        # The client survived del_client(id, 5).
        self.assertEqual(py_qel.get_reply(self.cid, -1), (1, TIMEOUT_TEXT))


class HostileArgumentTest(unittest.TestCase):

    def test_huge_ints_raise_overflow_error_naming_the_method(self):
        """Ints beyond 32 bits raise the parser's OverflowError, naming the method, in every method."""
        big = 2**40
        calls = [
            (py_qel.new_client, (big,)),
            (py_qel.new_client, (-big, "host")),
            (py_qel.send_message, (big, "text")),
            (py_qel.get_reply, (big,)),
            (py_qel.get_reply, (1, big)),
            (py_qel.del_client, (big,)),
            (py_qel.del_client, (-big,)),
        ]
        for fn, args in calls:
            with self.assertRaises(OverflowError, msg=(fn.__name__, args)) as caught:
                fn(*args)
            self.assertTrue(str(caught.exception).startswith(fn.__name__ + "(): "), str(caught.exception))

    def test_embedded_nul_raises_value_error_naming_the_method(self):
        """A text with an embedded NUL raises the parser's ValueError, naming the method."""
        cid = py_qel.new_client(7000)
        self.addCleanup(py_qel.del_client, cid)
        for fn, args in [(py_qel.new_client, (7000, "local\0host")), (py_qel.send_message, (cid, "te\0xt"))]:
            with self.assertRaises(ValueError, msg=fn.__name__) as caught:
                fn(*args)
            self.assertIs(type(caught.exception), ValueError)
            self.assertEqual(str(caught.exception), fn.__name__ + "(): embedded null character")

    def test_unencodable_text_raises_unicode_error_naming_the_method(self):
        """A str with a lone surrogate cannot become UTF-8: the parser's UnicodeEncodeError names the method."""
        cid = py_qel.new_client(7000)
        self.addCleanup(py_qel.del_client, cid)
        for fn, args, text in [(py_qel.send_message, (cid, "ab\udcff"), "ab\udcff"),
                               (py_qel.new_client, (7000, "\ud800"), "\ud800")]:
            with self.assertRaises(UnicodeEncodeError, msg=fn.__name__) as caught:
                fn(*args)
            error = caught.exception
            # The fields still say what could not be encoded, and where.
            self.assertEqual((error.encoding, error.object, error.start, error.end),
                             ("utf-8", text, len(text) - 1, len(text)))
            self.assertEqual(error.reason, fn.__name__ + "(): surrogates not allowed")
            self.assertIn(fn.__name__ + "()", str(error))

    def test_ports_outside_the_tcp_range_make_no_client(self):
        """new_client returns 0 for a port outside 1..65535 and a client for one inside."""
        cases = [
            (-2**31, False), (-1, False), (0, False), (65536, False), (70000, False), (2**31 - 1, False),
            (1, True), (7000, True), (65535, True),
        ]
        ids = []
        try:
            for port, makes_client in cases:
                cid = py_qel.new_client(port)
                if cid != 0:
                    ids.append(cid)
                self.assertEqual(cid != 0, makes_client, port)
        finally:
            for cid in ids:
                self.assertEqual(py_qel.del_client(cid), 0)

    def test_odd_hosts_make_clients(self):
        """Empty, very long and non-ASCII hosts all give clients."""
        ids = [
            py_qel.new_client(7000, ""),
            py_qel.new_client(7000, "h" * 100000),
            py_qel.new_client(7000, "\u00e9\u4e2d"),
        ]
        try:
            self.assertNotIn(0, ids)
            self.assertEqual(len(set(ids)), len(ids))
        finally:
            for cid in ids:
                self.assertEqual(py_qel.del_client(cid), 0)


class RoundTripTest(ServerTestCase):

    def test_reply_comes_back_as_sent(self):
        """A request travels to the server and its answer comes back as the server sent it."""
        cid = self.connected_client()
        text = "caf\u00e9 \u4e2d\u6587 \U0001f600"
        self.assertEqual(py_qel.send_message(cid, text), 0)
        self.assertEqual(py_qel.get_reply(cid, 10), (0, "echo:" + text))

    def test_reply_is_kept_until_the_next_send(self):
        """The stored reply is returned twice and cleared by the next send_message."""
        cid = self.connected_client()
        self.assertEqual(py_qel.get_reply(cid, 0), (0, "echo:hello"))
        self.assertEqual(py_qel.get_reply(cid, -1), (1, TIMEOUT_TEXT))
        self.assertEqual(py_qel.get_reply(cid), (0, "echo:hello"))
        self.assertEqual(py_qel.send_message(cid, "silent:no answer"), 0)
        self.assertEqual(py_qel.get_reply(cid, 0), (1, TIMEOUT_TEXT))

    def test_second_send_takes_a_tenth_of_a_second(self):
        """A send of a connected client pauses 100 ms and runs no start."""
        cid = self.connected_client()
        result, seconds = elapsed(py_qel.send_message, cid, "again")
        self.assertEqual(result, 0)
        self.assertGreaterEqual(seconds, 0.1)
        self.assertLess(seconds, 0.6)

    def test_long_reply_is_cut_to_999_characters(self):
        """A reply of 1500 characters comes back as its first 999."""
        cid = self.connected_client()
        self.assertEqual(py_qel.send_message(cid, "repeat:1500:a"), 0)
        self.assertEqual(py_qel.get_reply(cid, 10), (0, "a" * 999))

    def test_non_utf8_reply_bytes_round_trip(self):
        """Reply bytes that are not UTF-8 come back as surrogates that encode to the same bytes."""
        cid = self.connected_client()
        raw = bytes([0xff, 0xfe, 0x41, 0xc3, 0x28, 0x80, 0x7f])
        self.assertEqual(py_qel.send_message(cid, "hex:" + raw.hex()), 0)
        status, reply = py_qel.get_reply(cid, 10)
        self.assertEqual(status, 0)
        self.assertEqual(reply.encode("utf-8", "surrogateescape"), raw)

    def test_cut_inside_a_character_round_trips(self):
        """A 999-byte cut inside a two-byte character leaves its first byte as a surrogate."""
        cid = self.connected_client()
        self.assertEqual(py_qel.send_message(cid, "repeat:600:\u00e9"), 0)
        status, reply = py_qel.get_reply(cid, 10)
        self.assertEqual(status, 0)
        self.assertEqual(reply, "\u00e9" * 499 + "\udcc3")
        self.assertEqual(reply.encode("utf-8", "surrogateescape"), ("\u00e9" * 600).encode()[:999])

    def test_large_timeout_does_not_overflow(self):
        """A timeout whose tenfold exceeds 32 bits still polls and finds the stored reply."""
        cid = self.connected_client()
        for timeout in (214748365, 2**31 - 1):
            result, seconds = elapsed(py_qel.get_reply, cid, timeout)
            self.assertEqual(result, (0, "echo:hello"))
            self.assertLess(seconds, 0.5)

    def test_empty_and_long_texts(self):
        """An empty text and a text of a megabyte are sent whole."""
        cid = self.connected_client()
        self.assertEqual(py_qel.send_message(cid, ""), 0)
        self.assertEqual(py_qel.get_reply(cid, 10), (0, "echo:"))
        self.assertEqual(py_qel.send_message(cid, "b" * 1000000), 0)
        self.assertEqual(py_qel.get_reply(cid, 10), (0, "echo:" + "b" * 994))

    def test_text_beyond_body_limit_fails_and_client_stays_usable(self):
        """A text too large for a message returns 1; the next send works."""
        cid = self.connected_client()
        self.assertEqual(py_qel.send_message(cid, "x" * (64 * 1024 * 1024)), 1)
        self.assertEqual(py_qel.get_reply(cid, 0), (1, TIMEOUT_TEXT))
        self.assertEqual(py_qel.send_message(cid, "after"), 0)
        self.assertEqual(py_qel.get_reply(cid, 10), (0, "echo:after"))

    def test_del_client_of_a_connected_idle_client_is_prompt(self):
        """del_client of a connected client whose receiver waits takes its 1 s pause and little more."""
        cid = self.connected_client()
        time.sleep(0.3)  # the receiver waits in its 30 s receive now
        result, seconds = elapsed(py_qel.del_client, cid)
        self.assertEqual(result, 0)
        self.assertGreaterEqual(seconds, 1.0)
        self.assertLess(seconds, 2.0)

    def test_late_answer_is_not_the_reply_to_the_next_request(self):
        """An answer arriving after its get_reply gave up is dropped; an unsolicited text still becomes the reply."""
        cid = self.connected_client()
        self.assertEqual(py_qel.send_message(cid, "late:1000:old"), 0)
        self.assertEqual(py_qel.get_reply(cid, 0), (1, TIMEOUT_TEXT))
        self.assertEqual(py_qel.send_message(cid, "new"), 0)
        self.assertEqual(py_qel.get_reply(cid, 10), (0, "echo:new"))
        time.sleep(1.2)  # the late answer has come by now
        self.assertEqual(py_qel.get_reply(cid, 0), (0, "echo:new"))
        self.assertEqual(py_qel.send_message(cid, "unsolicited:note"), 0)
        self.assertEqual(py_qel.get_reply(cid, 10), (0, "note"))

    def test_later_text_message_replaces_the_reply(self):
        """Of two answers to one request, the second is the reply."""
        cid = self.connected_client()
        self.assertEqual(py_qel.send_message(cid, "twice:r"), 0)
        deadline = time.monotonic() + 10
        while py_qel.get_reply(cid, 0) != (0, "r-2") and time.monotonic() < deadline:
            pass
        self.assertEqual(py_qel.get_reply(cid, 0), (0, "r-2"))


class ExampleServerTest(unittest.TestCase):

    def setUp(self):
        program = os.environ.get("QEL_TEXT_SERVER", "")
        if not program:
            self.skipTest("QEL_TEXT_SERVER is not set")
        self.port = free_port()
        self.output = tempfile.TemporaryFile()
        self.addCleanup(self.output.close)
        self.server = subprocess.Popen([program, str(self.port)], stdout=self.output,
                                       stderr=subprocess.STDOUT)
        self.addCleanup(self.end_server)
        deadline = time.monotonic() + 15
        ready = b"text_server listening on port %d" % self.port
        while time.monotonic() < deadline and self.server.poll() is None:
            self.output.seek(0)
            if ready in self.output.read():
                break
            time.sleep(0.02)

    def end_server(self):
        if self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(30)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait(5)

    def test_round_trip_with_the_example_text_server(self):
        """The example text server answers a request with "echo: " and the request upper-cased."""
        rc, out, err, _ = run_python("""
            import py_qel
            cid = py_qel.new_client(%d, "127.0.0.1")
            print("SENT", py_qel.send_message(cid, "Hello, server"), flush=True)
            print("REPLY", py_qel.get_reply(cid, 10), flush=True)
            py_qel.del_client(cid)
        """ % self.port, timeout=60)
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertIn("SENT 0", lines)
        self.assertIn("REPLY (0, 'echo: HELLO, SERVER')", lines)

    def test_server_exits_soon_after_sigterm_with_clients_connected(self):
        """SIGTERM ends the example server within seconds, also with idle clients connected."""
        ids = [py_qel.new_client(self.port, "127.0.0.1") for _ in range(2)]
        for cid in ids:
            self.addCleanup(py_qel.del_client, cid)
            self.assertEqual(py_qel.send_message(cid, "hi"), 0)
            self.assertEqual(py_qel.get_reply(cid, 10), (0, "echo: HI"))
        time.sleep(0.3)  # the server's receivers wait in their 60 s receive now
        start = time.monotonic()
        self.server.terminate()
        try:
            self.server.wait(5)
        except subprocess.TimeoutExpired:
            self.fail("the server still runs 5 s after SIGTERM")
        self.assertLess(time.monotonic() - start, 5.0)
        self.assertEqual(self.server.returncode, 0)


class NoServerTest(unittest.TestCase):

    def test_send_without_server_returns_one_and_says_why(self):
        """send_message to a port where nothing listens returns 1 and prints the timeout error line."""
        port = refusing_port(self)
        code = """
            import os, py_qel
            cid = py_qel.new_client(%d, "127.0.0.1")
            print("RESULT", py_qel.send_message(cid, "anybody there?"), flush=True)
            os._exit(0)  # deleting would wait for the next connection attempt
        """ % port
        rc, out, err, _ = run_python(code, timeout=120)
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertIn("I$Starting Threads for Client to 127.0.0.1 Port #%d" % port, lines)
        self.assertIn("E$Error: Timeout for Send to 127.0.0.1 Port #%d" % port, lines)
        self.assertIn("RESULT 1", lines)


class ExitTest(unittest.TestCase):

    def test_exit_with_unused_clients_takes_one_pause(self):
        """An interpreter that exits with 20 clients it never used deletes them all with one 1 s pause."""
        rc, out, err, seconds = run_python("""
            import py_qel
            for _ in range(20):
                py_qel.new_client(7000)
            print("END", flush=True)
        """, timeout=60)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "")
        self.assertEqual(out.splitlines(), ["END"] + ["I$Deleting QEL Client Threads for port #7000"] * 20)
        self.assertLess(seconds, 3.0)

    def test_exit_with_connected_clients_is_prompt(self):
        """An interpreter exiting with five connected clients ends cleanly within seconds, without STOP lines."""
        server = TextServer()
        try:
            rc, out, err, _ = run_python("""
                import time, py_qel
                for _ in range(5):
                    cid = py_qel.new_client(%d, "127.0.0.1")
                    py_qel.send_message(cid, "hello")
                    print("REPLY", py_qel.get_reply(cid, 10), flush=True)
                time.sleep(0.3)  # every receiver waits in its receive now
                print("END", repr(time.monotonic()), flush=True)
            """ % server.port, timeout=120)
            ended = time.monotonic()
        finally:
            server.stop()
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, "")
        lines = out.splitlines()
        self.assertEqual(lines.count("REPLY (0, 'echo:hello')"), 5, out)
        self.assertEqual(lines.count("I$Deleting QEL Client Threads for port #%d" % server.port), 5, out)
        self.assertNotIn("STOP", out)
        end_line = [line for line in lines if line.startswith("END ")]
        self.assertEqual(len(end_line), 1, out)
        self.assertLess(ended - float(end_line[0].split()[1]), 4.0)


class ForkTest(unittest.TestCase):

    def test_forked_child_leaves_its_parents_clients_alone(self):
        """A forked child sees its parent's client as an unknown id, exits within seconds, and its own client works; the parent's client keeps getting its own answers."""
        server = TextServer()
        try:
            rc, out, err, _ = run_python("""
                import os, sys, time, py_qel
                port = %d
                cid = py_qel.new_client(port, "127.0.0.1")
                print("PARENT", py_qel.send_message(cid, "before"), py_qel.get_reply(cid, 10), flush=True)
                forked = time.monotonic()
                pid = os.fork()
                if pid == 0:
                    start = time.monotonic()
                    results = (py_qel.send_message(cid, "child"), py_qel.get_reply(cid, 5),
                               py_qel.del_client(cid))
                    print("CHILD", results, time.monotonic() - start < 0.05, flush=True)
                    own = py_qel.new_client(port, "127.0.0.1")
                    print("OWN", py_qel.send_message(own, "own"), py_qel.get_reply(own, 10), flush=True)
                    sys.exit(5)
                status = None
                while time.monotonic() < forked + 10:
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        break
                    time.sleep(0.02)
                else:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    status = None
                code = "hung" if status is None else os.waitstatus_to_exitcode(status)
                print("CHILD EXIT", code, time.monotonic() - forked < 3.0, flush=True)
                print("PARENT", py_qel.send_message(cid, "after"), py_qel.get_reply(cid, 10), flush=True)
                py_qel.del_client(cid)
            """ % server.port, timeout=60)
        finally:
            server.stop()
        self.assertEqual(rc, 0, err)
        lines = out.splitlines()
        self.assertIn("PARENT 0 (0, 'echo:before')", lines, out)
        self.assertIn("CHILD (1, (1, 'reply timeout'), 0) True", lines, out)
        self.assertIn("OWN 0 (0, 'echo:own')", lines, out)
        self.assertIn("CHILD EXIT 5 True", lines, out)
        self.assertIn("PARENT 0 (0, 'echo:after')", lines, out)
        # The child's own client and the parent's: the child deletes no copy.
        self.assertEqual(lines.count("I$Deleting QEL Client Threads for port #%d" % server.port), 2, out)


if __name__ == "__main__":
    unittest.main()
