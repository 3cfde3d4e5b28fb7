#!/usr/bin/env python3
"""Checks a release archive as `grafana cli --pluginUrl <zip> plugins install` will read it:
one top folder named after the plugin id, plugin.json naming an executable that is there for the
archive's platform and executable, and the files an operator expects beside it. The executable
must be built for the platform its name promises and ask for no program loader (fully static).
The front end must be there as Grafana loads it: module.js an AMD module, the chunks it loads
beside it, a source map for each, and plugin.json declaring the app's pages and its settings page.

    tests/check_release_zip.py build/static/ostrand-lumenodeck-app-<version>.linux_<arch>.zip
"""
import hashlib
import json
import re
import struct
import sys
import zipfile

# ELF e_machine of each archive platform.
MACHINES = {"amd64": 62, "arm64": 183}  # EM_X86_64, EM_AARCH64
PT_INTERP = 3


def fail(msg):
    print(f"check_release_zip: {msg}", file=sys.stderr)
    sys.exit(1)


def check_elf(name, data, arch):
    """Fails unless `data` is a 64-bit little-endian ELF executable for `arch` without PT_INTERP."""
    if data[:6] != b"\x7fELF\x02\x01":
        fail(f"{name} is not a 64-bit little-endian ELF file")
    e_machine, = struct.unpack_from("<H", data, 18)
    if e_machine != MACHINES[arch]:
        fail(f"{name} is built for ELF machine {e_machine}, not {arch} ({MACHINES[arch]})")
    e_phoff, = struct.unpack_from("<Q", data, 32)
    e_phentsize, e_phnum = struct.unpack_from("<HH", data, 54)
    for i in range(e_phnum):
        p_type, = struct.unpack_from("<I", data, e_phoff + i * e_phentsize)
        if p_type == PT_INTERP:
            fail(f"{name} is dynamically linked (it names a program loader)")


def check_front_end(z, names, top, plugin):
    """Fails unless module.js, its chunks and their source maps are in the archive."""
    module = top + "module.js"
    if module not in names:
        fail(f"{module} is missing (Grafana logs \"Plugin missing module.js\" and shows no page)")
    if not z.read(module).lstrip().startswith(b"define("):
        fail(f"{module} is not an AMD module (define(...)), which Grafana's loader expects")
    scripts = [n for n in names if n.startswith(top) and n.endswith(".js") and "/" not in n[len(top):]]
    if len(scripts) < 2:
        fail(f"no chunk beside {module}: the pages are missing")
    for js in scripts:
        if js + ".map" not in names:
            fail(f"{js} has no source map ({js}.map)")
    for shot in plugin["info"].get("screenshots", []):
        if top + shot["path"] not in names:
            fail(f"plugin.json's screenshot {shot['path']} is missing")
    pages = {i.get("path") for i in plugin.get("includes", []) if i.get("type") == "page"}
    for need in [f"/a/{plugin['id']}", f"/plugins/{plugin['id']}"]:
        if need not in pages:
            fail(f"plugin.json includes no page at {need}")


def main(path):
    m = re.search(r"ostrand-lumenodeck-app-([0-9][^/]*)\.linux_(amd64|arm64)\.zip$", path)
    if not m:
        fail(f"{path}: not named ostrand-lumenodeck-app-<version>.linux_<arch>.zip")
    version, arch = m.groups()
    with open(path + ".sha256") as f:
        want = f.read().split()[0]
    with open(path, "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() != want:
            fail(f"{path}: SHA-256 differs from {path}.sha256")

    top = "ostrand-lumenodeck-app/"
    z = zipfile.ZipFile(path)
    names = {i.filename: i for i in z.infolist()}
    strays = [n for n in names if not n.startswith(top)]
    if strays:
        fail(f"entries outside {top}: {strays}")
    plugin = json.loads(z.read(top + "plugin.json"))
    if plugin.get("id") != "ostrand-lumenodeck-app":
        fail(f"plugin.json id is {plugin.get('id')!r}")
    if plugin.get("info", {}).get("version") != version:
        fail(f"plugin.json version {plugin['info'].get('version')!r}, archive says {version}")
    exe = f"{top}{plugin['executable']}_linux_{arch}"
    notices = top + "THIRD_PARTY_NOTICES.txt"
    for need in [exe, top + "README.md", top + "LICENSE", top + "CHANGELOG.md", notices,
                 top + plugin["info"]["logos"]["small"]]:
        if need not in names:
            fail(f"{need} is missing")
    # The libraries every build of the executable holds, each with its terms (the C library's
    # source package is named differently in a cross build: its archive names it).
    text = z.read(notices).decode()
    for lib in ["grpc", "protobuf", "abseil", "curl", "openssl"]:
        if not re.search(rf"^{lib} \S+$", text, re.M):
            fail(f"{notices} has no section for {lib}")
    if not re.search(r"^  .*\blibc\.a\b", text, re.M):
        fail(f"{notices} names no C library archive")
    if "Apache License" not in text:
        fail(f"{notices} lacks the Apache License text gRPC and abseil ask for")
    check_front_end(z, names, top, plugin)
    if not (names[exe].external_attr >> 16) & 0o111:
        fail(f"{exe} is not executable")
    check_elf(exe, z.read(exe), arch)
    print(f"check_release_zip: {path} OK ({len(names)} entries, {exe})")


if __name__ == "__main__":
    main(sys.argv[1])
