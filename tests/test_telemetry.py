"""Telemetry against a real OTLP/gRPC receiver. Telemetry starts once per
process, so every case runs its own Python child process."""

import json
import pathlib
import re
import subprocess
import sys
import time

import pytest

from conftest import engine_config, run_child

RECEIVER = pathlib.Path(__file__).parent / "support" / "otlp_receiver.py"


class Collector:
    def __init__(self, out, *flags):
        self.out = out
        self.process = subprocess.Popen([sys.executable, str(RECEIVER), str(out), *flags], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline().split()[1])
        self.endpoint = f"http://127.0.0.1:{self.port}"

    def spans(self):
        if not self.out.exists():
            return []
        return [json.loads(line) for line in self.out.read_text().splitlines()]

    def clear(self):
        self.out.write_text("")

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


@pytest.fixture(scope="module")
def collector_process(tmp_path_factory):
    collector = Collector(tmp_path_factory.mktemp("otlp") / "spans.jsonl")
    yield collector
    collector.close()


@pytest.fixture
def collector(collector_process):
    collector_process.clear()
    return collector_process


def by_name(spans, name):
    found = [s for s in spans if s["name"] == name]
    assert found, f"no span {name!r} in {[s['name'] for s in spans]}"
    return found[0]


OPERATIONS = """
engine = _kova.PyMemoryEngine(CONFIG)
engine.add([("user", "I like green tea")], user_id="alice", infer=False)
engine.search("tea", user_id="alice", limit=3)
"""


def test_operation_spans_arrive_with_fields_events_and_children(services, collector):
    child = run_child(f"""
        _kova.init_telemetry(json.dumps({{"otlp_endpoint": "{collector.endpoint}", "service_name": "kova-test"}}))
        {OPERATIONS.strip().replace(chr(10), chr(10) + ' ' * 8)}
        _kova.shutdown_telemetry()
        """, engine_config(services))
    assert child.returncode == 0, child.stderr
    spans = collector.spans()

    add = by_name(spans, "add")
    attributes = add["attributes"]
    assert attributes["user_id"] == "alice"
    assert attributes["infer"] is False
    assert attributes["msg_count"] == 1 and isinstance(attributes["msg_count"], int)
    assert "run_id" not in attributes  # absent values are left out
    assert attributes["code.file.path"].endswith("add.cpp")
    assert isinstance(attributes["code.line.number"], int) and attributes["code.line.number"] > 0
    assert attributes["code.module.name"] == "kova_store::engine"
    assert isinstance(attributes["thread.id"], int)
    assert isinstance(attributes["busy_ns"], int) and isinstance(attributes["idle_ns"], int)
    assert attributes["busy_ns"] + attributes["idle_ns"] <= add["end"] - add["start"] + 1000
    assert add["resource"]["service.name"] == "kova-test"
    assert add["scope"] == "kova"
    assert add["parent_span_id"] == ""
    stored = [e for e in add["events"] if e["name"] == "raw memories stored"]
    assert stored == [{"name": "raw memories stored", "time": stored[0]["time"],
                       "attributes": {"count": 1, "infer": False, "level": "INFO",
                                      "target": "kova_store::engine"}}]
    assert add["start"] <= stored[0]["time"] <= add["end"]

    search = by_name(spans, "search")
    assert search["attributes"]["limit"] == 3 and search["attributes"]["query"] == "tea"
    assert search["attributes"]["rerank"] is True  # the default
    embeds = [s for s in spans if s["name"] == "embedding_request"]
    assert len(embeds) == 2
    for parent in (add, search):
        children = [s for s in embeds if s["parent_span_id"] == parent["span_id"]]
        assert len(children) == 1, parent["name"]
        assert children[0]["trace_id"] == parent["trace_id"]
        assert parent["start"] <= children[0]["start"] <= children[0]["end"] <= parent["end"]
    assert add["trace_id"] != search["trace_id"]
    # With KOVA_LOG unset the console shows ERROR alone; the spans went out regardless.
    assert "raw memories stored" not in child.stdout


@pytest.mark.parametrize("env, info_line, colour", [
    ({}, False, False),
    ({"KOVA_LOG": "warn"}, False, False),
    ({"KOVA_LOG": "kova_store=info"}, True, True),
    ({"KOVA_LOG": "info", "NO_COLOR": "1"}, True, False),
    ({"KOVA_LOG": "info", "NO_COLOR": ""}, True, True),
])
def test_console_lines_follow_kova_log_and_no_color(services, env, info_line, colour):
    child = run_child(f"""
        _kova.init_telemetry('{{"otlp_endpoint": "http://127.0.0.1:1"}}')
        {OPERATIONS.strip().replace(chr(10), chr(10) + ' ' * 8)}
        """, engine_config(services), **env)
    assert child.returncode == 0, child.stderr
    lines = [line for line in child.stdout.splitlines() if "raw memories stored" in line]
    assert len(lines) == (1 if info_line else 0), child.stdout
    if info_line:
        plain = re.sub(r"\x1b\[[0-9;]*m", "", lines[0])
        assert " INFO add{user_id=\"alice\" agent_id=None run_id=None infer=false msg_count=1}: kova_store::engine: raw memories stored" \
               " count=1 infer=false" in plain
        assert ("\x1b[" in lines[0]) == colour


def test_init_and_shutdown_state_machine(collector):
    child = run_child(f"""
        def attempt(*args):
            try:
                print(repr(_kova.init_telemetry(*args)))
            except RuntimeError as error:
                print(f"{{type(error).__name__}}: {{error}} [{{error.kind}}]")

        print(repr(_kova.shutdown_telemetry()))
        for bad in ["5", '"x"', "null", '{{"service_name": 1}}', '{{"console": "stderr"}}', "{{"]:
            attempt(bad)
        attempt('{{"otlp_endpoint": "localhost:4317"}}')
        try:
            _kova.init_telemetry(5)
        except TypeError as error:
            print("TypeError:", error)
        started = []
        thread = threading.Thread(target=lambda: started.append(
            _kova.init_telemetry(json.dumps({{"otlp_endpoint": "{collector.endpoint}"}}))))
        thread.start()
        thread.join()
        print("from a thread:", started)
        attempt()
        attempt('{{"otlp_endpoint": "ftp://nowhere:1"}}')
        print(repr(_kova.shutdown_telemetry()))
        print(repr(_kova.shutdown_telemetry()))
        attempt("{{}}")
        """, KOVA_LOG="warn", NO_COLOR="1")
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert lines[0] == "None"
    for line in lines[1:7]:
        assert line.startswith("RuntimeError: Invalid telemetry config: ") and line.endswith("[json]"), line
    assert lines[7] == ("RuntimeError: Failed to init telemetry: Configuration error: OTLP exporter: invalid endpoint "
                        "`localhost:4317`: expected http:// or https:// followed by a host and a port [config]")
    assert lines[8] == "TypeError: init_telemetry: config_json must be a str or None"
    assert lines[9] == "from a thread: [None]"
    assert lines[10] == ("RuntimeError: Failed to init telemetry: Configuration error: "
                         "telemetry already initialized [config]")
    # A repeated call with an unusable endpoint reports the endpoint.
    assert lines[11].startswith("RuntimeError: Failed to init telemetry: Configuration error: OTLP exporter: ")
    assert lines[12] == "None"
    assert "WARN" in lines[13] and "failed to shutdown telemetry provider" in lines[13]
    assert "already shut down" in lines[13]
    assert lines[14] == "None"
    assert lines[15].endswith("telemetry already initialized [config]")


def test_shutdown_flushes_what_is_queued(services, collector):
    child = run_child(f"""
        _kova.init_telemetry(json.dumps({{"otlp_endpoint": "{collector.endpoint}"}}))
        {OPERATIONS.strip().replace(chr(10), chr(10) + ' ' * 8)}
        time.sleep(0.5)
        print(open({str(collector.out)!r}).read().count("\\n"))
        _kova.shutdown_telemetry()
        print(open({str(collector.out)!r}).read().count("\\n"))
        """, engine_config(services), OTEL_BSP_SCHEDULE_DELAY="600000")
    assert child.returncode == 0, child.stderr
    before, after = map(int, child.stdout.split())
    assert before == 0  # nothing is sent before the delay or a full batch
    assert after == len(collector.spans()) >= 4
    assert {"add", "search", "embedding_request"} <= {s["name"] for s in collector.spans()}


@pytest.mark.parametrize("stalled", [False, True])
def test_exit_without_shutdown_flushes_within_a_bound(services, tmp_path, stalled):
    receiver = Collector(tmp_path / "spans.jsonl", *(["--stall"] if stalled else []))
    try:
        started = time.monotonic()
        child = run_child(f"""
            _kova.init_telemetry(json.dumps({{"otlp_endpoint": "{receiver.endpoint}"}}))
            {OPERATIONS.strip().replace(chr(10), chr(10) + ' ' * 12)}
            """, engine_config(services), timeout=60, OTEL_BSP_SCHEDULE_DELAY="600000",
            OTEL_EXPORTER_OTLP_TIMEOUT="2000")
        elapsed = time.monotonic() - started
        assert child.returncode == 0, child.stderr
        if stalled:
            assert receiver.spans() == []
            assert elapsed < 30
        else:
            assert {"add", "search"} <= {s["name"] for s in receiver.spans()}
    finally:
        receiver.close()


def test_an_unreachable_collector_never_reaches_the_caller(services):
    child = run_child("""
        _kova.init_telemetry('{"otlp_endpoint": "http://127.0.0.1:1"}')
        engine = _kova.PyMemoryEngine(CONFIG)
        engine.add([("user", "I like green tea")], user_id="alice", infer=False)
        slowest = 0.0
        for _ in range(200):
            started = time.perf_counter()
            assert len(engine.search("tea", user_id="alice").memories) == 1
            slowest = max(slowest, time.perf_counter() - started)
        _kova.shutdown_telemetry()
        print(slowest)
        """, engine_config(services), OTEL_BSP_MAX_EXPORT_BATCH_SIZE="1", OTEL_BSP_SCHEDULE_DELAY="1")
    assert child.returncode == 0, child.stderr
    # Export failures stay inside the exporter; no call waits on the collector.
    assert float(child.stdout.split()[-1]) < 1.0


LOGGING_CHILD = """
import asyncio, logging

class Collect(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []
    def emit(self, record):
        self.records.append(record)
        if record.getMessage() == "raw memories stored":
            print("delivered:", record.kova_spans, flush=True)

collect = Collect()
logging.getLogger().addHandler(collect)
logging.getLogger().setLevel(logging.DEBUG)
_kova.init_telemetry('{"otlp_endpoint": "http://127.0.0.1:1", "console": "python"}')

stop = threading.Event()
def chatter(n):
    while not stop.is_set():
        logging.getLogger(f"app.{n}").info("thread %d", n)
threads = [threading.Thread(target=chatter, args=(n,), daemon=True) for n in range(8)]
for t in threads:
    t.start()

async def main():
    engine = await _kova.PyAsyncMemoryEngine.create(CONFIG)
    await engine.add([("user", "I like green tea")], user_id="alice", infer=False)
    await asyncio.gather(*(engine.search("tea", user_id="alice") for _ in range(999)))
asyncio.run(main())
sync_engine = _kova.PyMemoryEngine(CONFIG)
sync_engine.add([("user", "I like black tea")], user_id="bob", infer=False)
stop.set()
for t in threads:
    t.join()
time.sleep(0.5)
kova = [r for r in collect.records if r.name.startswith("kova_")]
stored = [r for r in kova if r.getMessage() == "raw memories stored"]
print(json.dumps({
    "stored": [[r.name, r.levelname, r.count, r.infer, r.kova_spans] for r in stored],
    "app": sum(1 for r in collect.records if r.name.startswith("app.")),
    "embedded": sum(r.count for r in kova
                    if r.getMessage() == "sending embedding request" and r.levelno == logging.DEBUG),
    "times_ok": all(abs(r.created - time.time()) < 120 for r in kova),
}))
sys.stdout.flush()
_kova.PyMemoryEngine(CONFIG).add([("user", "at exit")], user_id="carol", infer=False)
"""


def test_events_reach_python_logging_without_deadlock(services):
    child = run_child(LOGGING_CHILD, engine_config(services), timeout=120, KOVA_LOG="debug")
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    report = json.loads(next(line for line in lines if line.startswith("{")))
    assert report["stored"][0] == ["kova_store::engine", "INFO", 1, False,
                                   'add{user_id="alice" agent_id=None run_id=None infer=false msg_count=1}']
    assert len(report["stored"]) == 2
    assert report["app"] > 0 and report["times_ok"]
    # Every text of the 1,001 operations is in a delivered event, none lost
    # (searches beyond the connection cap share requests, hence events).
    assert report["embedded"] == 1001
    # The last add's event was still queued when the interpreter began to
    # exit: the exit hook delivered it.
    delivered = [line for line in lines if line.startswith("delivered:")]
    assert delivered[-1] == 'delivered: add{user_id="carol" agent_id=None run_id=None infer=false msg_count=1}'
    assert len(delivered) == 3


def test_the_kova_package_raises_its_own_errors(collector):
    child = run_child(f"""
        import kova
        try:
            kova.init_telemetry(otlp_endpoint="localhost:4317")
        except kova.ConfigError as error:
            print("refused:", error)
        kova.init_telemetry(otlp_endpoint="{collector.endpoint}", service_name="pkg", console="python")
        try:
            kova.init_telemetry()
        except kova.ConfigError as error:
            print("again:", error)
        kova.shutdown_telemetry()
        """)
    assert child.returncode == 0, child.stderr
    lines = child.stdout.splitlines()
    assert lines[0].startswith("refused: Failed to init telemetry: Configuration error: OTLP exporter: invalid endpoint")
    assert lines[1] == "again: Failed to init telemetry: Configuration error: telemetry already initialized"
