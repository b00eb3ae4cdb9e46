#!/usr/bin/env python3
"""Checks the release archives that scripts/package-windows made.

Usage: check_windows_package.py BUILD DIST

BUILD is the Windows build folder (build-windows), DIST the folder holding the archives.
The version, the codec cache the exe was built against and the exe itself are taken from
BUILD, as scripts/package-windows takes them. Checks that the
Windows package holds exactly the exe (that very file), LICENSE.txt, the notices and the
two readmes, as Notepad reads them; that the exe's version resource, read back from the
file, carries the version and names; that the notices name every library in PREFIX's
versions list with its version, its copyright file and every licence text that file
refers to; and that the source package holds the sources and every Debian source file
of those libraries. Prints each fault and exits 1 if there is any.
"""

import os
import re
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import third_party  # noqa: E402  the notices' own reading of the versions list and the .dsc

faults = []


def expect(condition, message):
    if not condition:
        faults.append(message)
    return condition


def windows_text(data, name):
    """The text of a packaged text file, checked to be UTF-8 with a BOM and CRLF lines."""
    expect(data.startswith(b"\xef\xbb\xbf"), f"{name}: no UTF-8 byte-order mark")
    expect(b"\n" not in data.replace(b"\r\n", b""), f"{name}: a line ends without CR")
    return data.decode("utf-8-sig").replace("\r\n", "\n")


def version_strings(exe):
    """The fixed file version and the StringFileInfo values of an exe's version resource,
    read from its .rsrc section as Windows lays it out (VS_VERSIONINFO)."""
    with tempfile.TemporaryDirectory() as folder:
        section = os.path.join(folder, "rsrc")
        subprocess.run(["x86_64-w64-mingw32-objcopy", "-O", "binary", "--only-section=.rsrc",
                        exe, section], check=True)
        with open(section, "rb") as f:
            data = f.read()
    start = data.find("VS_VERSION_INFO\0".encode("utf-16-le")) - 6
    if not expect(start >= 0, "the exe has no version resource"):
        return None, {}

    def block(offset):
        """(key, value bytes, children offsets, end) of the block at offset."""
        length, value_length, kind = struct.unpack_from("<HHH", data, offset)
        key_end = offset + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[offset + 6:key_end].decode("utf-16-le")
        value_start = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        value = data[value_start:value_start + value_size]
        children, child = [], (value_start + value_size + 3) & ~3
        while child < offset + length:
            children.append(child)
            child = (child + struct.unpack_from("<H", data, child)[0] + 3) & ~3
        return key, value, children, offset + length

    _, fixed, children, _ = block(start)
    signature, _, ms, ls = struct.unpack_from("<IIII", fixed)
    expect(signature == 0xFEEF04BD, "the version resource has no VS_FIXEDFILEINFO")
    numbers = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    strings = {}
    for child in children:
        key, _, tables, _ = block(child)
        if key != "StringFileInfo":
            continue
        for table in tables:
            for entry in block(table)[2]:
                name, value, _, _ = block(entry)
                strings[name] = value.decode("utf-16-le").split("\0")[0]
    return numbers, strings


def check_exe(exe, version):
    numbers, strings = version_strings(exe)
    if numbers is None:
        return
    wanted = tuple(int(part) for part in version.split(".")) + (0,)
    expect(numbers == wanted, f"exe: fixed file version {numbers}, not {wanted}")
    for name in ("FileVersion", "ProductVersion"):
        expect(strings.get(name) == version, f"exe: {name} is {strings.get(name)!r}")
    expect(strings.get("ProductName") == "batch-resize",
           f"exe: ProductName is {strings.get('ProductName')!r}")
    expect(strings.get("OriginalFilename") == "batch-resize.exe",
           f"exe: OriginalFilename is {strings.get('OriginalFilename')!r}")
    expect(strings.get("FileDescription"), "exe: no FileDescription")
    legal = strings.get("LegalCopyright", "")
    expect("MIT" in legal and "GPL-2.0-or-later" in legal,
           f"exe: LegalCopyright does not give the licences: {legal!r}")


def check_notices(notices, prefix):
    terms = notices[:notices.find("\nContents\n")]
    for package, version in third_party.read_versions(prefix):
        title = f"{package} {version}"
        match = re.search(r"^" + re.escape(title) + r"\n=+\n", notices, re.MULTILINE)
        if not expect(match, f"notices: no section for {title}"):
            continue
        with open(os.path.join(prefix, "copyright", package), encoding="utf-8") as f:
            text = f.read().rstrip("\n")
        expect(text in notices[match.end():], f"notices: {title} lacks its copyright file")
        needed = third_party.referenced_licences(text)
        gpl = re.match(r"GPL-(\d)\+?$", third_party.main_licence(text))
        if gpl:  # it makes the whole executable a work under the GPL
            expect(re.search(rf"\b{re.escape(package)}\b", terms) and
                   re.search(rf"\(GPL-{gpl[1]}\.0-(or-later|only)\)", " ".join(terms.split())),
                   f"notices: the terms do not say that {package} puts the exe under the GPL")
            needed.add(f"GPL-{gpl[1]}")
        for name in needed:
            path = os.path.realpath(os.path.join(third_party.COMMON_LICENSES, name))
            with open(path, encoding="utf-8") as f:
                expect(f.read().rstrip("\n") in notices,
                       f"notices: no full text of {name}, which {title} refers to")


def check_windows_package(path, version, prefix, exe, licence):
    top = f"batch-resize-{version}-windows-x64/"
    files = ["batch-resize.exe", "LICENSE.txt", "THIRD-PARTY-NOTICES.txt", "使用说明.txt",
             "README.txt"]
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        expect(sorted(names) == sorted([top] + [top + name for name in files]),
               f"{path}: holds {names}")
        contents = {name: archive.read(top + name) for name in files if top + name in names}
    if "batch-resize.exe" in contents:
        with open(exe, "rb") as f:
            expect(contents["batch-resize.exe"] == f.read(), "the packaged exe is not the build's")
        with tempfile.TemporaryDirectory() as folder:
            packaged = os.path.join(folder, "batch-resize.exe")
            with open(packaged, "wb") as f:
                f.write(contents["batch-resize.exe"])
            check_exe(packaged, version)
    texts = {name: windows_text(data, name) for name, data in contents.items()
             if name.endswith(".txt")}
    if "LICENSE.txt" in texts:
        expect(texts["LICENSE.txt"] == licence, "LICENSE.txt is not the project's LICENSE")
    for name in ("使用说明.txt", "README.txt"):
        if name in texts:
            expect("@" not in texts[name] and f"batch-resize-{version}-source" in texts[name],
                   f"{name}: the version is not filled in")
            expect("修改完成" in texts[name], f"{name}: does not say where the results go")
    if "THIRD-PARTY-NOTICES.txt" in texts:
        check_notices(texts["THIRD-PARTY-NOTICES.txt"], prefix)


def check_source_package(path, version, prefix, licence):
    top = f"batch-resize-{version}-source/"
    with tarfile.open(path) as archive:
        names = set(archive.getnames())

        def read(name):
            return archive.extractfile(top + name).read().decode("utf-8")

        for name in ("CMakeLists.txt", "scripts/build-windows", "scripts/package-windows",
                     "LICENSE", "debian-sources/SOURCES.txt"):
            expect(top + name in names, f"{path}: no {name}")
        if top + "LICENSE" in names:
            expect(read("LICENSE") == licence, f"{path}: LICENSE differs")
        listed = ""
        if top + "debian-sources/SOURCES.txt" in names:
            listed = read("debian-sources/SOURCES.txt")
    dscs = [name for name in os.listdir(os.path.join(prefix, "sources")) if name.endswith(".dsc")]
    unserved = third_party.read_unserved(prefix)
    for package, package_version in third_party.read_versions(prefix):
        expect(f"\n{package} {package_version}\n" in listed,
               f"SOURCES.txt: no {package} {package_version}")
        for dsc in dscs:
            fields = third_party.dsc_fields(os.path.join(prefix, "sources", dsc))
            if (fields["Source"], fields["Version"]) != (package, package_version):
                continue
            for line in fields["Checksums-Sha256"].splitlines() + [f"- - {dsc}"]:
                if line:
                    name = line.split()[2]
                    expect(top + "debian-sources/" + name in names or (package, name) in unserved,
                           f"{path}: no {name}")
                    expect(line.split()[0] == "-" or f"{line.split()[0]}  {name}" in listed,
                           f"SOURCES.txt: no checksum for {name}")


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    build, dist = argv
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        prefix = re.search(r"^BATCH_RESIZE_WINDOWS_PREFIX:[A-Z]*=(.*)$", f.read(), re.MULTILINE)[1]
    with open(os.path.join(build, "batch_resize_version.h"), encoding="utf-8") as f:
        version = re.search(r'^#define BATCH_RESIZE_VERSION "(.*)"$', f.read(), re.MULTILINE)[1]
    exe = os.path.join(build, "batch-resize.exe")
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "LICENSE"),
              encoding="utf-8") as f:
        licence = f.read()
    check_windows_package(os.path.join(dist, f"batch-resize-{version}-windows-x64.zip"),
                          version, prefix, exe, licence)
    check_source_package(os.path.join(dist, f"batch-resize-{version}-source.tar.xz"),
                         version, prefix, licence)
    for fault in faults:
        print(f"package check: {fault}", file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
