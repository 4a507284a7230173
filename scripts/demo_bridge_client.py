#!/usr/bin/env python3
"""The court client's part in the bridge demo: creates the two pipes, starts Sayloom with its
start document, shows the volume of each microphone twice a second and every result, renames
a microphone after 4 s, closes everything after 8 s and reports the bridge's exit code.

usage: demo_bridge_client.py PROGRAM START_DOCUMENT_FILE CONSOLE_FILE

The start document names the pipes; they are created in $XDG_RUNTIME_DIR. The bridge's own
console (standard output and error) goes to CONSOLE_FILE. Exit status 0 when the bridge
connected both pipes, sent volumes and at least one result, and ended with 1 after the close
command.
"""
import json
import os
import select
import socket
import subprocess
import sys
import time

RENAME_AFTER = 4.0
CLOSE_AFTER = 8.0


def say(text):
    print("client  " + text, flush=True)


def listen(name):
    path = os.path.join(os.environ["XDG_RUNTIME_DIR"], name)
    if os.path.exists(path):
        os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(path)
    s.listen(1)
    return s


def command(sock, doc):
    # The bridge takes commands in the ANSI code page (GBK), each ended by "$".
    sock.sendall(json.dumps(doc, ensure_ascii=False).encode("gbk") + b"$")


def bar(volume):
    return "#" * max(0, min(40, volume // 200))


def main():
    program, start_file, console_file = sys.argv[1:4]
    with open(start_file, encoding="utf-8") as f:
        start = json.load(f)
    pipes = start["pipeName"]
    # The client creates both pipes before it starts the bridge, as the court client does.
    command_listener = listen(pipes["sendPipe"])
    message_listener = listen(pipes["receivePipe"])
    console = open(console_file, "wb")
    bridge = subprocess.Popen([program, json.dumps(start, ensure_ascii=False)],
                              stdin=subprocess.PIPE, stdout=console, stderr=subprocess.STDOUT)
    say("started Sayloom (pid %d)" % bridge.pid)
    command_listener.settimeout(30)
    message_listener.settimeout(30)
    try:
        command_pipe, _ = command_listener.accept()
        message_pipe, _ = message_listener.accept()
    except socket.timeout:
        say("the bridge never connected its pipes")
        bridge.kill()
        return 1
    say("both pipes connected")

    began = time.monotonic()
    next_bars = began + 0.5
    volumes = {}  # micName -> (messages, loudest) since the last bar line
    results = 0
    volume_messages = 0
    renamed = closed = False
    pending = b""
    message_open = True
    while True:
        now = time.monotonic()
        if not renamed and now - began >= RENAME_AFTER:
            renamed = True
            # micType 3 renames the right channel of a stereo device: 被告 gets a new name.
            command(command_pipe, {"commnadType": 3, "data": {
                "deviceName": "tones", "micType": 3, "newMicName": "被告代理人"}})
            say("command 3: the right channel of \"tones\" (被告) is now 被告代理人")
        if not closed and now - began >= CLOSE_AFTER:
            closed = True
            command(command_pipe, {"commnadType": 0})
            say("command 0: close everything")
        if bridge.poll() is not None:
            break
        if closed and now - began > CLOSE_AFTER + 15:
            say("the bridge did not end after the close command")
            bridge.kill()
            return 1
        if message_open:
            ready, _, _ = select.select([message_pipe], [], [], 0.05)
            if ready:
                data = message_pipe.recv(65536)
                if not data:
                    message_open = False
                pending += data
        else:
            time.sleep(0.05)
        while b"$\n" in pending:
            raw, pending = pending.split(b"$\n", 1)
            try:
                msg = json.loads(raw.decode("utf-8"))
            except ValueError:
                say("unreadable message: %r" % raw[:80])
                continue
            kind = msg.get("msgType")
            if kind == "volume":
                volume_messages += 1
                count, loudest = volumes.get(msg.get("micName", ""), (0, 0))
                volumes[msg.get("micName", "")] = (count + 1, max(loudest, int(msg["value"])))
            elif kind == "success":
                results += 1
                # "name" comes only with a speaker id the bridge knows; the recording names the
                # microphone either way.
                speaker = msg.get("name")
                say("result %s%s  (%s)" % (speaker + ": " if speaker else "", msg.get("text"),
                                           os.path.basename(msg.get("soundPath", ""))))
            else:
                say("%s message: %s" % (kind, json.dumps(msg, ensure_ascii=False)))
        if time.monotonic() >= next_bars:
            next_bars += 0.5
            for name, (count, loudest) in sorted(volumes.items()):
                say("volume %-8s %3d %-14s (%d messages)" % (name, loudest, bar(loudest), count))
            volumes.clear()
    code = bridge.wait()
    say("Sayloom ended with exit code %d" % code)
    ok = volume_messages > 0 and results > 0 and closed and code == 1
    if not ok:
        say("expected volumes, results and exit code 1 after the close command")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
