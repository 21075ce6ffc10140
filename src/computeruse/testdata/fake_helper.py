#!/usr/bin/python3
# A scripted computer-use helper for the client's tests. Every request line
# is appended to the log file named by the first argument. Tool names steer
# the answer: "noise" sends a non-JSON line and an answer with another id
# first, "crash" exits without answering, "hang" never answers, "fail"
# answers an error, "bad" answers isError, "start" answers as sharing does
# (START_REPLY in the environment overrides its text; START_FAILS=1 marks
# it isError).
import json
import os
import sys

log = open(sys.argv[1], "a", buffering=1)


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


for line in sys.stdin:
    log.write(line)
    req = json.loads(line)
    if "id" not in req:
        continue
    rid = req["id"]
    method = req.get("method")
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": rid, "result": {"protocolVersion": "2025-03-26"}})
        continue
    if method == "tools/list":
        send({"jsonrpc": "2.0", "id": rid, "result": {"tools": [{"name": "doctor"}]}})
        continue
    params = req.get("params", {})
    name = params.get("name")
    args = params.get("arguments", {})
    if name == "noise":
        sys.stdout.write("this is not json\n")
        send({"jsonrpc": "2.0", "id": rid + 100, "result": {"content": [{"type": "text", "text": "wrong"}]}})
        send({"jsonrpc": "2.0", "id": rid, "result": {"content": [
            {"type": "text", "text": " one "}, {"type": "image", "mimeType": "image/png", "data": "AAAA"},
            {"type": "text", "text": "two\n"}]}})
    elif name == "crash":
        sys.exit(3)
    elif name == "hang":
        pass
    elif name == "fail":
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32000, "message": "Coordinates are outside the shared screen."}})
    elif name == "bad":
        send({"jsonrpc": "2.0", "id": rid, "result": {"isError": True, "content": [{"type": "text", "text": "it broke"}]}})
    elif name == "start":
        token = "x11:DP-1" if os.environ.get("REMEMBER") == "1" else ""
        text = os.environ.get("START_REPLY") or json.dumps(
            {"started": True, "screen": {"width": 1280, "height": 800, "x": -1280, "y": 0}, "restore_token": token})
        result = {"content": [{"type": "text", "text": text}, {"type": "image", "mimeType": "image/png", "data": "QQ=="}]}
        if os.environ.get("START_FAILS") == "1":
            result["isError"] = True
        send({"jsonrpc": "2.0", "id": rid, "result": result})
    else:
        send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": json.dumps({"echo": name, "args": args})}]}})
