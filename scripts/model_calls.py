"""A loopback relay in front of an OpenAI-compatible chat endpoint that
times each call and keeps its reply, so that a script can show or score
what the model decided. Used by the quickstart and the quality benchmark."""

import asyncio
import json
import time
import urllib.error
import urllib.request


class ModelCalls:
    """A loopback relay in front of the chat endpoint that times each call
    and keeps its reply, so the script can show what the model decided."""

    def __init__(self, upstream: str, api_key: str) -> None:
        self.upstream = upstream.rstrip("/")
        self.api_key = api_key
        self.calls: list[tuple[str, float, str, int]] = []  # (kind, seconds, reply text, tokens)

    async def start(self) -> str:
        server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        return f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}/v1"

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                path = head.split(b" ", 2)[1].decode()
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                body = await reader.readexactly(length)
                status, reply = await asyncio.to_thread(self._forward, path, body)
                writer.write(f"HTTP/1.1 {status} OK\r\nContent-Type: application/json\r\n"
                             f"Content-Length: {len(reply)}\r\n\r\n".encode() + reply)
                await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError, asyncio.CancelledError):
            writer.close()  # the engine closed its connection, or the script is ending

    def _forward(self, path: str, body: bytes) -> tuple[int, bytes]:
        request = urllib.request.Request(self.upstream + path.removeprefix("/v1"), data=body, headers={
            "Content-Type": "application/json", "Authorization": f"Bearer {self.api_key}"})
        start = time.monotonic()
        try:
            with urllib.request.urlopen(request) as response:
                status, reply = response.status, response.read()
        except urllib.error.HTTPError as error:
            status, reply = error.code, error.read()
        text = body.decode(errors="replace")
        kind = ("facts" if "Personal Information Organizer" in text
                else "decisions" if "smart memory manager" in text else "other")
        try:
            answer = json.loads(reply)
            content = answer["choices"][0]["message"]["content"]
            tokens = int(answer.get("usage", {}).get("total_tokens", 0))
        except (ValueError, KeyError, IndexError, TypeError):
            content, tokens = reply.decode(errors="replace"), 0
        self.calls.append((kind, time.monotonic() - start, content, tokens))
        return status, reply
