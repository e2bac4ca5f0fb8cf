#!/usr/bin/env python3
"""Reads what a Windows program file says about itself, as the loader and Explorer read it.

    pe_check.py VERSION PROGRAM... [--shipped]

For each program: the subsystem matches its suffix (.exe windowed, .com console), the manifest
resource (type 24, id 1) parses and asks for what users expect, and the version block carries
VERSION. With --shipped the file must also hold no debug sections and link to its symbol file.
Exits 1 with one line per fault.
"""
import re
import struct
import sys
import xml.etree.ElementTree as ET

RT_VERSION, RT_MANIFEST = 16, 24
SUBSYSTEM = {".exe": 2, ".com": 3}  # IMAGE_SUBSYSTEM_WINDOWS_GUI, _CUI
WIN10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"
NS = {
    "v1": "urn:schemas-microsoft-com:asm.v1",
    "v3": "urn:schemas-microsoft-com:asm.v3",
    "compat": "urn:schemas-microsoft-com:compatibility.v1",
    "ws2005": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
    "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
    "ws2019": "http://schemas.microsoft.com/SMI/2019/WindowsSettings",
}


class Pe:
    def __init__(self, data):
        self.data = data
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("no PE header")
        nsect, = struct.unpack_from("<H", data, pe + 6)
        opt_size, = struct.unpack_from("<H", data, pe + 20)
        opt = pe + 24
        if struct.unpack_from("<H", data, opt)[0] != 0x20B:
            raise ValueError("not a 64-bit program")
        self.subsystem, = struct.unpack_from("<H", data, opt + 68)
        # Data directory 2: resources.
        self.res_rva, self.res_size = struct.unpack_from("<II", data, opt + 112 + 2 * 8)
        self.sections = []
        for i in range(nsect):
            off = opt + opt_size + 40 * i
            raw_name = data[off:off + 8].rstrip(b"\0").decode("latin-1")
            vsize, va, rsize, rptr = struct.unpack_from("<IIII", data, off + 8)
            self.sections.append((self.long_name(raw_name, pe), va, max(vsize, rsize), rptr))

    def long_name(self, name, pe):
        # Names longer than eight bytes are "/N": offset N in the COFF string table.
        if not name.startswith("/"):
            return name
        symtab, nsyms = struct.unpack_from("<II", self.data, pe + 12)
        at = symtab + 18 * nsyms + int(name[1:])
        return self.data[at:self.data.index(b"\0", at)].decode("latin-1")

    def offset(self, rva):
        for _, va, size, rptr in self.sections:
            if va <= rva < va + size:
                return rva - va + rptr
        raise ValueError(f"address {rva:#x} is in no section")

    def resource(self, rtype, rid):
        """The bytes of the first language of resource (rtype, rid), or None."""
        if not self.res_rva:
            return None
        base = self.offset(self.res_rva)

        def entries(dir_off):
            named, ids = struct.unpack_from("<HH", self.data, base + dir_off + 12)
            for i in range(named + ids):
                name, target = struct.unpack_from("<II", self.data, base + dir_off + 16 + 8 * i)
                yield name, target

        def find(dir_off, key):
            for name, target in entries(dir_off):
                if key is None or name == key:
                    return target
            return None

        level = find(0, rtype)
        if level is None or not level & 0x80000000:
            return None
        level = find(level & 0x7FFFFFFF, rid)
        if level is None or not level & 0x80000000:
            return None
        leaf = find(level & 0x7FFFFFFF, None)
        if leaf is None or leaf & 0x80000000:
            return None
        rva, size = struct.unpack_from("<II", self.data, base + leaf)
        at = self.offset(rva)
        return self.data[at:at + size]


def manifest_faults(text):
    faults = []
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        return [f"the manifest does not parse: {e}"]

    def one(path):
        return root.find(path, NS)

    level = one("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel")
    if level is None or level.get("level") != "asInvoker":
        faults.append("the manifest does not run the program as invoker")
    oses = [e.get("Id", "").lower() for e in root.findall("compat:compatibility/compat:application/compat:supportedOS", NS)]
    if WIN10 not in oses:
        faults.append("the manifest does not declare Windows 10 and 11")
    settings = "v3:application/v3:windowsSettings/"
    checks = [
        ("ws2016:dpiAwareness", lambda v: v.split(",")[0].strip().lower() == "permonitorv2", "per-monitor (v2) DPI awareness"),
        ("ws2005:dpiAware", lambda v: v.strip().lower() == "true/pm", "the older per-monitor DPI fallback"),
        ("ws2016:longPathAware", lambda v: v.strip().lower() == "true", "long path awareness"),
        ("ws2019:activeCodePage", lambda v: v.strip().upper() == "UTF-8", "the UTF-8 code page"),
    ]
    for path, ok, what in checks:
        e = one(settings + path)
        if e is None or not ok(e.text or ""):
            faults.append(f"the manifest lacks {what}")
    controls = [
        e for e in root.findall("v1:dependency/v1:dependentAssembly/v1:assemblyIdentity", NS)
        if e.get("name") == "Microsoft.Windows.Common-Controls" and e.get("version", "").startswith("6.")
    ]
    if not controls:
        faults.append("the manifest does not ask for Common Controls 6")
    return faults


def version_faults(block, version):
    if block is None:
        return ["no version block"]
    faults = []
    # VS_FIXEDFILEINFO follows its signature; FILEVERSION is two DWORDs: major.minor, patch.build.
    at = block.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0:
        return ["the version block has no fixed part"]
    ms, ls = struct.unpack_from("<II", block, at + 8)
    fixed = f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}"
    if fixed != version:
        faults.append(f"the fixed file version is {fixed}, not {version}")
    texts = block.decode("utf-16-le", errors="replace")
    for key in ("FileVersion", "ProductVersion"):
        m = re.search(key + "\0+([^\0]*)", texts)
        if not m or m.group(1) != version:
            faults.append(f"{key} is {m.group(1) if m else 'missing'}, not {version}")
    m = re.search("LegalCopyright\0+([^\0]*)", texts)
    if not m or not re.search(r"\b2026\b", m.group(1)):
        faults.append(f"LegalCopyright is {m.group(1) if m else 'missing'}")
    return faults


def main(argv):
    shipped = "--shipped" in argv
    args = [a for a in argv if a != "--shipped"]
    version, programs = args[0], args[1:]
    faults = []
    for path in programs:
        with open(path, "rb") as f:
            pe = Pe(f.read())
        suffix = path[path.rfind("."):].lower()
        if pe.subsystem != SUBSYSTEM.get(suffix):
            faults.append(f"{path}: subsystem {pe.subsystem}, expected {SUBSYSTEM.get(suffix)}")
        manifest = pe.resource(RT_MANIFEST, 1)
        if manifest is None:
            faults.append(f"{path}: no manifest resource")
        else:
            faults += [f"{path}: {x}" for x in manifest_faults(manifest)]
        faults += [f"{path}: {x}" for x in version_faults(pe.resource(RT_VERSION, 1), version)]
        if shipped:
            names = [s[0] for s in pe.sections]
            if any(n.startswith(".debug") for n in names):
                faults.append(f"{path}: ships debug sections")
            if ".gnu_debuglink" not in names:
                faults.append(f"{path}: no link to its symbol file")
    for x in faults:
        print("FAIL:", x)
    if not faults:
        print(f"{len(programs)} program(s) ok")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
