#!/usr/bin/env python3
"""The demo's update server: builds an update package (a zip with install.dat) and serves
it on 127.0.0.1 with its Content-MD5, until killed.

usage: demo_server.py PACKAGE_DIR PORT_FILE
"""
import hashlib
import http.server
import io
import os
import struct
import sys
import zipfile


def client_program(version, note):
    """A stand-in client: a shell script that notes its start, followed by the fixed
    version block (signature 0xFEEF04BD, then the two version words) that the updater
    reads the installed version from."""
    major, minor, build, revision = version
    script = ("#!/bin/sh\n"
              "# Velmora client (demo stand-in, %s)\n"
              "echo \"Velmora client %d.%d.%d.%d started\" >> \"$(dirname \"$0\")/client-started.log\"\n"
              "exit 0\n" % (note, major, minor, build, revision)).encode()
    block = struct.pack("<IIII", 0xFEEF04BD, 0x00010000, (major << 16) | minor, (build << 16) | revision)
    return script + block + b"\n"


INSTALL_SCRIPT = r'''
-- Update script of the demo package: brings the sample installation to 5.2.0.0.
print("升级包脚本已加载，安装目录：" .. installPath)

local function copy(from, to)
  local src = assert(io.open(from, "rb"))
  local bytes = src:read("a")
  src:close()
  -- Writing over the existing file keeps its permissions (the client stays executable).
  local dst = assert(io.open(to, "wb"))
  dst:write(bytes)
  dst:close()
end

SetUpdateAction({
  BeforeUpdate = function()
    print("BeforeUpdate: 准备更新文件")
  end,
  DoUpdate = function()
    copy(tmpPath .. "/files/Velmora.exe", installPath .. "/Velmora.exe")
    copy(tmpPath .. "/files/readme.txt", installPath .. "/readme.txt")
    os.mkdir(installPath .. "/plugins")
    copy(tmpPath .. "/files/plugins/hearing.lua", installPath .. "/plugins/hearing.lua")
    assert(os.remove(installPath .. "/obsolete.dll"))
    print("DoUpdate: 已更新 Velmora.exe、readme.txt，新增 plugins/hearing.lua，删除 obsolete.dll")
  end,
  AfterUpdate = function()
    print("AfterUpdate: 更新完成")
  end,
})
'''


def build_package(path):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("install.dat", INSTALL_SCRIPT.encode("utf-8"))
        z.writestr("files/Velmora.exe", client_program((5, 2, 0, 0), "updated"))
        z.writestr("files/readme.txt", "Velmora 5.2.0.0\n本版本由演示升级包安装。\n".encode("utf-8"))
        z.writestr("files/plugins/hearing.lua", b"-- a new plug-in that came with 5.2.0.0\n")
    data = buf.getvalue()
    with open(path, "wb") as f:
        f.write(data)
    return data


def main():
    package_dir, port_file = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3 and sys.argv[3] == "--client":
        # Writes the sample installation's client program as installed before the update.
        with open(os.path.join(package_dir, "Velmora.exe"), "wb") as f:
            f.write(client_program((5, 1, 0, 12), "installed"))
        return
    os.makedirs(package_dir, exist_ok=True)
    package = build_package(os.path.join(package_dir, "pkg.zip"))
    digest = hashlib.md5(package).hexdigest()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            if path == "/update/pkg.zip":
                self.send_response(200)
                self.send_header("Content-Type", "application/zip")
                self.send_header("Content-Length", str(len(package)))
                self.send_header("Content-MD5", digest)
                self.end_headers()
                self.wfile.write(package)
            else:
                body = b"not found"
                self.send_response(404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        def log_message(self, fmt, *args):
            sys.stderr.write("update server: " + (fmt % args) + "\n")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(tmp, port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
