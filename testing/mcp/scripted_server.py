#!/usr/bin/env python3
"""A scripted MCP server on stdio for the plugin tests and benchmark.

argv[1] is a JSON object that sets how it behaves:
  "log":      path; every line received is appended to it as received
  "stderr":   lines written to standard error at start
  "env_stderr": names of environment variables written as NAME=value to standard error at start
  "init":     "ok" (default), "silent" (never answers), "exit", or {"error": <error object>}
  "tools":    the tool list (default: one tool "echo")
  "page_size": tools per "tools/list" page, with "nextCursor" between pages
  "empty_cursor": true to answer the first "tools/list" with nextCursor ""
  "list_error": an error object for "tools/list"

A "tools/call" does what the called tool's name says (see call()).
"""
import json
import os
import sys

out = sys.stdout.buffer
config = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
log = open(config["log"], "ab", buffering=0) if "log" in config else None


def send_raw(data: bytes):
    out.write(data)
    out.flush()


def send(obj):
    send_raw(json.dumps(obj, separators=(",", ":"), sort_keys=True).encode() + b"\n")


def result(req, value):
    send({"jsonrpc": "2.0", "id": req["id"], "result": value})


def text(req, t, **extra):
    value = {"content": [{"type": "text", "text": t}]}
    value.update(extra)
    result(req, value)


def read_message():
    line = sys.stdin.buffer.readline()
    if not line:
        sys.exit(0)
    if log:
        log.write(line)
    return json.loads(line)


def call(req):
    params = req.get("params") or {}
    name = params.get("name")
    args = params.get("arguments") or {}
    if name == "echo":
        text(req, json.dumps(args, separators=(",", ":"), sort_keys=True))
    elif name == "result":  # the result exactly as given
        result(req, args["result"])
    elif name == "error":  # an error answer with the object given
        send({"jsonrpc": "2.0", "id": req["id"], "error": args["error"]})
    elif name == "lines":  # raw lines first, then the answer unless "answer" is false
        for t in args.get("text", []):  # "$ID" stands for this request's id
            send_raw(t.replace("$ID", str(req["id"])).encode() + b"\n")
        for h in args.get("hex", []):
            send_raw(bytes.fromhex(h))
        if args.get("answer", True):
            text(req, "after lines")
    elif name == "answer_id":  # an answer to another id first, then its own
        send({"jsonrpc": "2.0", "id": args["id"], "result": {"content": [{"type": "text", "text": "late"}]}})
        text(req, "own")
    elif name == "exit":
        sys.stderr.write("exiting\n")
        sys.stderr.flush()
        os._exit(args.get("code", 0))
    elif name == "hang":
        pass
    elif name == "when_fifo":  # answers once something is written to the FIFO at "path"
        with open(args["path"], "rb") as fifo:
            fifo.read()
        text(req, "late")
    elif name == "partial":  # the answer without its line end, then the end of the stream
        send_raw(json.dumps({"jsonrpc": "2.0", "id": req["id"],
                             "result": {"content": [{"type": "text", "text": "partial"}]}}).encode())
        os._exit(0)
    elif name == "close_stdout":  # ends its output but keeps running
        out.close()
        os.close(1)
        while sys.stdin.buffer.readline():
            pass
        os._exit(0)
    elif name == "ask":  # the server's own requests and a notification, then what came back
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info", "data": "hi"}})
        asked = [{"jsonrpc": "2.0", "id": "abc", "method": "ping"},
                 {"jsonrpc": "2.0", "id": 8, "method": "roots/list"},
                 {"jsonrpc": "2.0", "id": 7, "method": "sampling/createMessage", "params": {}}]
        for a in asked:
            send(a)
        answers = []
        while len(answers) < len(asked):
            answers.append(read_message())
        text(req, "\n".join(json.dumps(a, separators=(",", ":"), sort_keys=True) for a in answers))
    elif name == "pid":
        text(req, str(os.getpid()))
    elif name == "env":
        text(req, json.dumps(dict(os.environ), sort_keys=True))
    elif name == "stderr":  # floods standard error, then answers
        line = args.get("line", "noise") + "\n"
        for _ in range(args.get("count", 1)):
            sys.stderr.write(line)
        sys.stderr.flush()
        text(req, "done")
    else:
        send({"jsonrpc": "2.0", "id": req["id"], "error": {"code": -32602, "message": "no tool " + str(name)}})


def main():
    for line in config.get("stderr", []):
        sys.stderr.write(line + "\n")
    for k in config.get("env_stderr", []):
        sys.stderr.write(f"{k}={os.environ.get(k, '')}\n")
    sys.stderr.flush()
    tools = config.get("tools", [{"name": "echo", "description": "Echoes its arguments",
                                  "inputSchema": {"type": "object"}}])
    page = config.get("page_size") or max(len(tools), 1)
    empty_cursor_sent = False
    while True:
        req = read_message()
        method = req.get("method")
        if "id" not in req:
            continue
        if method == "initialize":
            init = config.get("init", "ok")
            if init == "silent":
                continue
            if init == "exit":
                sys.stderr.write("giving up\n")
                sys.stderr.flush()
                os._exit(1)
            if isinstance(init, dict):
                send({"jsonrpc": "2.0", "id": req["id"], "error": init["error"]})
                continue
            result(req, {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                         "serverInfo": {"name": "scripted", "version": "1"}})
        elif method == "tools/list":
            if "list_error" in config:
                send({"jsonrpc": "2.0", "id": req["id"], "error": config["list_error"]})
                continue
            cursor = (req.get("params") or {}).get("cursor")
            if config.get("empty_cursor") and not empty_cursor_sent:
                empty_cursor_sent = True
                result(req, {"tools": [], "nextCursor": ""})
                continue
            start = int(cursor) if cursor else 0
            value = {"tools": tools[start:start + page]}
            if start + page < len(tools):
                value["nextCursor"] = str(start + page)
            result(req, value)
        elif method == "tools/call":
            call(req)
        else:
            send({"jsonrpc": "2.0", "id": req["id"], "error": {"code": -32601, "message": "unknown method"}})


main()
