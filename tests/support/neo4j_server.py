"""Neo4j for the tests: Neo4j 5.26 in process in our small Java launcher
(neo4j/Launcher.java), with Bolt on a free loopback port.

The launcher's class path comes from Maven (the jars are cached in the local
Maven repository: about 150 MB and a minute or two on a cold machine), the
launcher is compiled once per cache directory, and start() returns once a
real Bolt handshake succeeds. stop() ends the process by its id.
"""

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time

HERE = pathlib.Path(__file__).parent / "neo4j"
JVM_FLAGS = ["-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-Xmx512m"]


class Neo4jUnavailable(RuntimeError):
    pass


def build_launcher(cache):
    """The class path of the compiled launcher and its dependencies."""
    for tool in ("java", "javac", "mvn"):
        if shutil.which(tool) is None:
            raise Neo4jUnavailable(f"the Neo4j tests need `{tool}` (Java 17 and Maven): run scripts/setup")
    cache.mkdir(parents=True, exist_ok=True)
    classpath_file = cache / "classpath.txt"
    if not classpath_file.exists():
        done = subprocess.run(["mvn", "-q", "-B", "-f", str(HERE / "pom.xml"), "dependency:build-classpath",
                               f"-Dmdep.outputFile={classpath_file}"], capture_output=True, text=True, timeout=900)
        if done.returncode != 0:
            classpath_file.unlink(missing_ok=True)
            raise Neo4jUnavailable(f"Maven could not fetch neo4j-harness:\n{done.stdout}\n{done.stderr}")
    classes = cache / "classes"
    launcher = HERE / "Launcher.java"
    compiled = classes / "Launcher.class"
    if not compiled.exists() or compiled.stat().st_mtime < launcher.stat().st_mtime:
        done = subprocess.run(["javac", "-cp", classpath_file.read_text().strip(), "-d", str(classes), str(launcher)],
                              capture_output=True, text=True, timeout=300)
        if done.returncode != 0:
            raise Neo4jUnavailable(f"the Neo4j launcher did not compile:\n{done.stderr}")
    return f"{classes}{os.pathsep}{classpath_file.read_text().strip()}"


def bolt_handshake(port, timeout=5.0):
    """True when the server at `port` agrees on a Bolt version."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn:
            conn.sendall(bytes([0x60, 0x60, 0xB0, 0x17, 0, 8, 8, 5, 0, 0, 4, 4] + [0] * 8))
            reply = conn.recv(4)
            return len(reply) == 4 and reply != b"\0\0\0\0"
    except OSError:
        return False


class Neo4jServer:
    def __init__(self, classpath, password=None):
        self.password = password
        self.data = tempfile.mkdtemp(prefix="kova-neo4j-")
        args = ["java", *JVM_FLAGS, "-cp", classpath, "Launcher", self.data] + ([password] if password else [])
        self.log = open(pathlib.Path(self.data) / "launcher.log", "w+")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.port = None

    def wait_ready(self, timeout=300):
        deadline = time.monotonic() + timeout
        line = self.process.stdout.readline()  # the launcher prints its port once Neo4j has started
        if not line.startswith("BOLT "):
            self.log.seek(0)
            raise Neo4jUnavailable(f"Neo4j did not start (exit {self.process.poll()}):\n{self.log.read()[-4000:]}")
        self.port = int(line.split()[1])
        while not bolt_handshake(self.port):
            if time.monotonic() > deadline:
                raise Neo4jUnavailable("Neo4j started but never answered a Bolt handshake")
            time.sleep(0.2)
        return self

    @property
    def url(self):
        return f"bolt://127.0.0.1:{self.port}"

    def stop(self):
        if self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.kill(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=30)
        self.log.close()
        shutil.rmtree(self.data, ignore_errors=True)
