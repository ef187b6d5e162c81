"""An OTLP/gRPC trace receiver for tests: it implements TraceService/Export
and appends each span it receives to a file as one JSON line.

    python otlp_receiver.py OUT_FILE [--stall]

prints "PORT <n>" once listening and exits when its standard input closes.
With --stall every export is held until the receiver exits (a collector that
accepts connections but never answers).

Each line: trace_id, span_id and parent_span_id in hex ("" for a root),
name, kind, start and end (nanoseconds), attributes (values keep their
kinds: str, int, float, bool), events (name, time, attributes), resource
(its attributes) and scope (its name).
"""

import json
import sys
import threading
from concurrent import futures

import grpc
from opentelemetry.proto.collector.trace.v1 import trace_service_pb2, trace_service_pb2_grpc


def value_of(any_value):
    kind = any_value.WhichOneof("value")
    if kind == "array_value":
        return [value_of(v) for v in any_value.array_value.values]
    if kind == "kvlist_value":
        return attributes_of(any_value.kvlist_value.values)
    if kind == "bytes_value":
        return any_value.bytes_value.hex()
    return getattr(any_value, kind) if kind else None


def attributes_of(key_values):
    return {kv.key: value_of(kv.value) for kv in key_values}


class Receiver(trace_service_pb2_grpc.TraceServiceServicer):
    def __init__(self, out, stall):
        self.out = out
        self.stall = stall
        self.lock = threading.Lock()
        self.stopped = threading.Event()

    def Export(self, request, context):
        if self.stall:
            self.stopped.wait()
            return trace_service_pb2.ExportTraceServiceResponse()
        lines = []
        for resource_spans in request.resource_spans:
            resource = attributes_of(resource_spans.resource.attributes)
            for scope_spans in resource_spans.scope_spans:
                for span in scope_spans.spans:
                    lines.append(json.dumps({
                        "trace_id": span.trace_id.hex(),
                        "span_id": span.span_id.hex(),
                        "parent_span_id": span.parent_span_id.hex(),
                        "name": span.name,
                        "kind": span.kind,
                        "start": span.start_time_unix_nano,
                        "end": span.end_time_unix_nano,
                        "attributes": attributes_of(span.attributes),
                        "events": [{"name": e.name, "time": e.time_unix_nano, "attributes": attributes_of(e.attributes)}
                                   for e in span.events],
                        "resource": resource,
                        "scope": scope_spans.scope.name,
                    }))
        with self.lock, open(self.out, "a", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in lines))
        return trace_service_pb2.ExportTraceServiceResponse()


def main():
    out = sys.argv[1]
    receiver = Receiver(out, "--stall" in sys.argv[2:])
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    trace_service_pb2_grpc.add_TraceServiceServicer_to_server(receiver, server)
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(f"PORT {port}", flush=True)
    sys.stdin.read()
    receiver.stopped.set()
    server.stop(grace=None)


if __name__ == "__main__":
    main()
