// A stand-in for a browser's DevTools side whose answers and events can be
// of another shape than the protocol gives, over either route the engine
// takes: the pipe of a browser it launches, or the WebSocket of a phone's
// WebView reached through the loopback proxy. Also the table of malformed
// answers both routes are tested with.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "browser/tab.h"

namespace corvel::testkit {

// The fake browser, a Python program: sane answers, except that a method
// named in $CORVEL_FAKE_ANSWERS gets the message given there (its id and
// session added; a text is sent as it stands, as Latin-1 bytes with %ID%
// replaced by the call's id), and the events in $CORVEL_FAKE_EVENTS follow the first
// answer to the method $CORVEL_FAKE_EVENTS_AFTER names (by default a tab's
// last start step, Page.getFrameTree), in its session or, for Target and
// Fetch events, the browser's. Every method it is sent is appended to the file
// $CORVEL_FAKE_LOG names, one line each: the method, a blank and the
// parameters' JSON.
//
// Started as the browser (no --fake-webview argument) it talks over the
// DevTools pipe (descriptors 3 and 4); when $CORVEL_FAKE_FAIL_FIRST names a
// file that does not exist yet, it makes that file and exits at once, as a
// browser that fails to start. Started with --fake-webview=<name>
// it is a phone's WebView: it listens on the abstract Unix socket <name>
// and serves json/list (one page target, "first", at kFakeWebViewMarker),
// json/version and the DevTools WebSocket.
constexpr const char* kFakeWebViewMarker = "https://webview.test/view";
constexpr const char* kFakeBrowserScript = R"PY(#!/usr/bin/python3
import base64, hashlib, json, os, socket, struct, sys, threading
answers = json.loads(os.environ.get("CORVEL_FAKE_ANSWERS", "{}"))
events = json.loads(os.environ.get("CORVEL_FAKE_EVENTS", "[]"))
events_after = os.environ.get("CORVEL_FAKE_EVENTS_AFTER", "Page.getFrameTree")
log_path = os.environ.get("CORVEL_FAKE_LOG", "")
log_lock = threading.Lock()
MARKER = "https://webview.test/view"
def good(method, params):
    if method == "Target.getTargets":
        return {"targetInfos": [{"type": "page", "targetId": "first"}]}
    if method == "Target.createTarget":
        return {"targetId": "t1"}
    if method == "Target.attachToTarget":
        return {"sessionId": "s-" + params.get("targetId", "")}
    if method == "Page.navigate":
        return {"frameId": "t1"}
    if method == "Runtime.evaluate":
        if "userAgentData" in params.get("expression", ""):
            return {"result": {"type": "object", "value": {"userAgent": "Fake/1", "metadata": None}}}
        return {"result": {"type": "number", "value": 42}}
    if method == "Page.captureScreenshot":
        return {"data": "iVBORw0KGgo="}
    if method == "Page.getNavigationHistory":
        return {"currentIndex": 0, "entries": [{"id": 1}]}
    return {}
def handle(msg, send):
    global events
    method, params = msg.get("method", ""), msg.get("params", {})
    if log_path:
        with log_lock, open(log_path, "a") as f:
            f.write(method + " " + json.dumps(params) + "\n")
    if method in answers and "userAgentData" not in params.get("expression", ""):
        reply = answers[method]
        reply = reply.replace("%ID%", str(msg["id"])).encode("latin-1") if isinstance(reply, str) else dict(reply)
    else:
        reply = {"result": good(method, params)}
    if isinstance(reply, dict):
        reply["id"] = msg["id"]
        if "sessionId" in msg:
            reply["sessionId"] = msg["sessionId"]
    send(reply)
    if method == events_after:
        sent, events = events, []
        for ev in sent:
            browser = ev["method"].startswith(("Target.", "Fetch."))
            send(ev if browser else dict(ev, sessionId=msg["sessionId"]))
    if method == "Browser.close":
        os._exit(0)
def pipe():
    out = os.fdopen(4, "wb", buffering=0)
    def send(msg):
        out.write((msg if isinstance(msg, bytes) else json.dumps(msg).encode()) + b"\0")
    buf = b""
    inp = os.fdopen(3, "rb", buffering=0)
    while True:
        chunk = inp.read(65536)
        if not chunk:
            break
        buf += chunk
        while b"\0" in buf:
            raw, buf = buf.split(b"\0", 1)
            handle(json.loads(raw), send)
def websocket(conn, f, key):
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    lock = threading.Lock()
    def frame(op, data):
        n = len(data)
        size = bytes([n]) if n < 126 else bytes([126]) + struct.pack(">H", n) if n < 65536 else bytes([127]) + struct.pack(">Q", n)
        with lock:
            conn.sendall(bytes([0x80 | op]) + size + data)
    def send(msg):
        frame(1, msg if isinstance(msg, bytes) else json.dumps(msg).encode())
    message = b""
    while True:
        head = f.read(2)
        if len(head) < 2:
            return
        op, n = head[0] & 15, head[1] & 127
        if n == 126:
            n = struct.unpack(">H", f.read(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", f.read(8))[0]
        mask = f.read(4) if head[1] & 128 else b"\0\0\0\0"
        data = bytes(b ^ mask[i % 4] for i, b in enumerate(f.read(n)))
        if op == 8:
            frame(8, data[:2])
            return
        if op == 9:
            frame(10, data)
            continue
        if op in (0, 1, 2):
            message += data
            if head[0] & 0x80:
                handle(json.loads(message), send)
                message = b""
def http(conn):
    with conn:
        f = conn.makefile("rb")
        lines = []
        while True:
            line = f.readline()
            if not line:
                return
            if line in (b"\r\n", b"\n"):
                break
            lines.append(line.decode().rstrip("\r\n"))
        path = lines[0].split(" ")[1]
        headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:] if ":" in l)}
        if "sec-websocket-key" in headers:
            return websocket(conn, f, headers["sec-websocket-key"])
        if path == "/json/list":
            body = json.dumps([{"id": "first", "type": "page", "url": MARKER}])
        elif path == "/json/version":
            body = json.dumps({"webSocketDebuggerUrl": "ws://localhost/devtools/browser/fake"})
        else:
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        conn.sendall(("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                      "Connection: close\r\n\r\n%s" % (len(body), body)).encode())
def webview(name):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind("\0" + name)
    server.listen(16)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=http, args=(conn,), daemon=True).start()
names = [a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--fake-webview=")]
fail_first = os.environ.get("CORVEL_FAKE_FAIL_FIRST", "")
if names:
    webview(names[0])
elif fail_first and not os.path.exists(fail_first):
    open(fail_first, "w").close()
    sys.exit(1)
else:
    pipe()
)PY";

// An answer of another shape than the protocol gives to one method: the
// call it reaches fails with an error holding `error`.
struct MalformedAnswer {
  const char* name;
  const char* answers;  // $CORVEL_FAKE_ANSWERS: method -> the whole answer
  std::function<core::Status(browser::DevToolsPage&)> call;
  const char* error;
};

namespace fake_browser {
template <class T>
core::Status Done(const core::Result<T>& r) {
  if (!r) return core::Unexpected(r.error());
  return {};
}
}  // namespace fake_browser

// Every call here goes to the browser on both routes (a full screenshot is
// the browser's own on a phone too).
inline const std::vector<MalformedAnswer>& MalformedAnswers() {
  using browser::DevToolsPage;
  using fake_browser::Done;
  static const std::vector<MalformedAnswer> cases = {
      {"result not an object", R"({"Runtime.evaluate":{"result":"x"}})",
       [](DevToolsPage& p) { return Done(p.Evaluate(core::Context(), "1")); },
       "malformed DevTools message: the answer to Runtime.evaluate is not an object"},
      {"empty answer", R"({"Runtime.evaluate":{"result":{}}})",
       [](DevToolsPage& p) { return Done(p.Evaluate(core::Context(), "1")); }, "malformed DevTools message: "},
      {"member of another type", R"({"Runtime.evaluate":{"result":{"result":{"type":5}}}})",
       [](DevToolsPage& p) { return Done(p.Evaluate(core::Context(), "1")); },
       "malformed DevTools message: type must be string, but is number"},
      {"exception details not an object", R"({"Runtime.evaluate":{"result":{"exceptionDetails":"x"}}})",
       [](DevToolsPage& p) { return Done(p.Evaluate(core::Context(), "1")); }, "malformed DevTools message: "},
      {"history index of another type", R"({"Page.getNavigationHistory":{"result":{"currentIndex":"a","entries":[]}}})",
       [](DevToolsPage& p) { return p.Navigate(core::Context(), "back", ""); }, "malformed DevTools message: "},
      {"screenshot data of another type", R"({"Page.captureScreenshot":{"result":{"data":[1]}}})",
       [](DevToolsPage& p) { return Done(p.Capture(core::Context(), true)); }, "malformed DevTools message: "},
      {"error not an object", R"({"Page.reload":{"error":7}})",
       [](DevToolsPage& p) { return p.Navigate(core::Context(), "reload", ""); }, "DevTools error"},
  };
  return cases;
}

// $CORVEL_FAKE_EVENTS: events of another shape than the protocol gives.
constexpr const char* kMalformedEvents = R"([
    {"method":"Page.frameNavigated","params":{"frame":"x"}},
    {"method":"Page.frameNavigated","params":{"frame":{"parentId":5,"id":[],"url":1}}},
    {"method":"Runtime.consoleAPICalled","params":{"args":5,"type":[]}},
    {"method":"Runtime.consoleAPICalled","params":{"args":[5,"x",{"value":{}}]}},
    {"method":"Runtime.exceptionThrown","params":{"exceptionDetails":7}},
    {"method":"Log.entryAdded","params":{"entry":{"level":1}}},
    {"method":"Network.responseReceived","params":{"response":{"status":"500"}}},
    {"method":"Page.lifecycleEvent","params":{"name":"load","loaderId":5}},
    {"method":"Page.screencastFrame","params":7},
    {"method":"Target.targetInfoChanged","params":{"targetInfo":{"targetId":"t1","url":5}}},
    {"method":"Target.targetCreated","params":{"targetInfo":[]}},
    {"method":"Runtime.bindingCalled","params":{"name":"x","payload":{}}},
    {"method":"Fetch.requestPaused","params":{"request":"x","requestId":4}}
  ])";

}  // namespace corvel::testkit
