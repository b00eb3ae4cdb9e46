#!/usr/bin/env python3
"""The third-party files that go with the Windows executable, made from the codec cache.

Usage:
  third_party.py notices PREFIX VERSION OUTPUT [--toolchain PACKAGE]...
  third_party.py source-list PREFIX SOURCES_DIR OUTPUT_DIR [--toolchain PACKAGE]...
  third_party.py windows-text INPUT OUTPUT

PREFIX is the folder scripts/build-windows cross-built the codecs into. Its `versions`
file names every source package built there ("package version", one a line, in link
order), `copyright/PACKAGE` holds each package's debian/copyright and `sources/` each
package's .dsc. Everything here is read from those, so the notices and the source list
follow the codec list by themselves.

notices: THIRD-PARTY-NOTICES.txt: the terms of the executable as a whole, a table of the
  libraries in it, then each library's copyright file verbatim with its version, then the
  full text of every licence that those files leave to /usr/share/common-licenses. The
  toolchain packages (runtime libraries linked in by the compiler) are added after the
  codecs with their installed versions.
source-list: copies the source files that each package's .dsc names from SOURCES_DIR into
  OUTPUT_DIR, after checking them against the .dsc's SHA-256 sums, and writes
  OUTPUT_DIR/SOURCES.txt listing them with their sums and where the archive keeps them,
  and naming the toolchain's source packages, which come with the compiler.
windows-text: a copy of a UTF-8 text file as Windows' Notepad reads it best: with a
  byte-order mark and CRLF line ends.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import textwrap

# Built into the cache for the unit tests only; batch-resize.exe does not link it.
TEST_ONLY = {"googletest"}
COMMON_LICENSES = "/usr/share/common-licenses"
TERMS = """\
batch-resize's own code is under the MIT licence (LICENSE.txt).

{exe}

The complete corresponding source code is offered beside this executable, in the archive
batch-resize-{version}-source.tar.xz: batch-resize's source at the commit this executable
was built from, with scripts/build-windows, which builds it, and the exact Debian source
packages of every library below, with their checksums (SOURCES.txt) and the address of
the Debian archive that keeps them. Rebuilding with those sources, or with modified ones,
and relinking is done with scripts/build-windows on Debian 12.

These programs are distributed WITHOUT ANY WARRANTY; see the licences below.
"""


def combined_terms(licences):
    """The paragraph on the executable's terms as a whole, and the GPL version it is under
    (None without a GPL library), from (package, main licence) pairs."""
    gpl = [(name, licence) for name, licence in licences if re.match(r"GPL-\d\+?$", licence)]
    lgpl = [name for name, licence in licences if re.match(r"LGPL-", licence)]
    start = ("batch-resize.exe is one statically linked file. Besides that code it holds the"
             " libraries listed below, each under its own licence, reproduced in full further"
             " down. ")
    runtime = (" The compiler's own runtime libraries are in it too: mingw-w64's, listed below,"
               " and GCC's libgcc and libstdc++, under the GPL, version 3, with the GCC Runtime"
               " Library Exception, which sets no condition on a program they are linked into.")
    lesser = ""
    if lgpl:
        lesser = (f" {' and '.join(lgpl)} {'are' if len(lgpl) > 1 else 'is'} under the GNU Lesser"
                  " General Public License, and linked statically.")
    if not gpl:
        text = "Each library's licence allows it to be linked in." + lesser
        return textwrap.fill(start + text + runtime, 88), None
    version = max(int(licence[4]) for _, licence in gpl)
    later = all(licence.endswith("+") for _, licence in gpl)
    spdx = f"GPL-{version}.0-{'or-later' if later else 'only'}"
    names = " and ".join(f"{name} ({licence})" for name, licence in gpl)
    text = (f"Because {names} {'are' if len(gpl) > 1 else 'is'} under the GNU General Public"
            f" License, the executable as a whole is a combined work distributed under the GNU"
            f" GPL, version {version}{' or later' if later else ''} ({spdx}).")
    return textwrap.fill(start + text + lesser + runtime, 88), f"GPL-{version}"


def read_unserved(prefix):
    """(package, file) pairs a package's .dsc names that the mirror did not serve when the
    codec cache was built (scripts/build-windows then builds the upstream source): listed
    in the source list, not copied."""
    path = os.path.join(prefix, "unserved")
    if not os.path.isfile(path):
        return set()
    with open(path, encoding="utf-8") as f:
        return {tuple(line.split()) for line in f if line.strip()}


def read_versions(prefix):
    """(package, version) pairs of the libraries linked into the executable, in link order."""
    pairs = []
    with open(os.path.join(prefix, "versions"), encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if len(fields) != 2:
                continue
            if fields[0] not in TEST_ONLY:
                pairs.append((fields[0], fields[1]))
    if not pairs:
        sys.exit(f"{prefix}/versions names no library")
    return pairs


def main_licence(copyright_text):
    """The licence of a DEP-5 copyright file's "Files: *" paragraph; failing that, every
    licence the file names; failing that (a file in free form), "see below"."""
    names = []
    for paragraph in re.split(r"\n\s*\n", copyright_text):
        match = re.search(r"^License:\s*(\S.*)$", paragraph, re.MULTILINE)
        if not match:
            continue
        if re.search(r"^Files:\s*\*\s*$", paragraph, re.MULTILINE):
            return match.group(1).strip()
        if match.group(1).strip() not in names:
            names.append(match.group(1).strip())
    return ", ".join(names) or "see below"


def referenced_licences(copyright_text):
    """Names of the /usr/share/common-licenses files that a copyright file points to."""
    names = set()
    for match in re.finditer(re.escape(COMMON_LICENSES) + r"/([A-Za-z0-9.+-]+)", copyright_text):
        names.add(match.group(1).rstrip("."))
    return names


def licence_closure(names):
    """The licence files to reproduce: the LGPL, version 3, is written as additions to the
    GPL, version 3, so it needs that text too; symlinks (GPL -> GPL-3) are followed."""
    files = set()
    for name in names:
        path = os.path.realpath(os.path.join(COMMON_LICENSES, name))
        if not os.path.isfile(path):
            sys.exit(f"licence text {COMMON_LICENSES}/{name} is missing")
        files.add(os.path.basename(path))
    if "LGPL-3" in files:
        files.add("GPL-3")
    return sorted(files)


def installed_package(package):
    """(source package, installed version, copyright text) of an installed Debian package."""
    source = subprocess.run(
        ["dpkg-query", "-W", "-f=${source:Package} ${Version}", package],
        check=True, capture_output=True, text=True).stdout.split()
    with open(f"/usr/share/doc/{package}/copyright", encoding="utf-8") as f:
        return source[0], source[1], f.read()


def heading(text, underline):
    return f"{text}\n{underline * len(text)}\n"


def write_notices(prefix, version, output, toolchain):
    sections = []  # (name, version, what it is, copyright text)
    for package, package_version in read_versions(prefix):
        with open(os.path.join(prefix, "copyright", package), encoding="utf-8") as f:
            sections.append((package, package_version, "library", f.read()))
    for package in toolchain:
        source, source_version, text = installed_package(package)
        sections.append((source, source_version, f"compiler runtime, from {package}", text))

    combined, gpl = combined_terms([(name, main_licence(text)) for name, _, _, text in sections])
    licences = set()
    for section in sections:
        licences |= referenced_licences(section[3])
    if gpl:  # the executable as a whole is distributed under it
        licences.add(gpl)

    parts = [heading(f"batch-resize {version} for Windows: licences", "="), "\n",
             TERMS.format(version=version, exe=combined), "\n",
             heading("Contents", "-")]
    width = max(len(section[0]) for section in sections)
    vwidth = max(len(section[1]) for section in sections)
    for name, package_version, kind, text in sections:
        licence = main_licence(text)
        note = "" if kind == "library" else f"  ({kind})"
        parts.append(f"  {name:<{width}}  {package_version:<{vwidth}}  {licence}{note}\n")
    parts.append("\nThe licence named is that of the package's files in general, or else every one\n"
                 "its copyright file names; that file, reproduced below, gives every file's holders\n"
                 "and licence.\n")
    for name, package_version, kind, text in sections:
        title = f"{name} {package_version}"
        parts.append("\n\n" + heading(title, "=") + f"(Debian source package {name}, version "
                     f"{package_version}, {kind}: its debian/copyright)\n\n" + text.rstrip("\n") +
                     "\n")
    for name in licence_closure(licences):
        with open(os.path.join(COMMON_LICENSES, name), encoding="utf-8") as f:
            text = f.read()
        parts.append("\n\n" + heading(f"Licence text: {name} ({COMMON_LICENSES}/{name})", "=") +
                     "\n" + text.rstrip("\n") + "\n")
    with open(output, "w", encoding="utf-8") as f:
        f.write("".join(parts))


def dsc_fields(path):
    """A .dsc's fields (name -> value, continuation lines joined by newlines); a clear
    signature around it is dropped."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    if lines and lines[0].startswith("-----BEGIN PGP SIGNED MESSAGE"):
        lines = lines[lines.index("", 1) + 1:]
        lines = lines[:lines.index("-----BEGIN PGP SIGNATURE-----")]
    fields, name = {}, None
    for line in lines:
        if line[:1] in (" ", "\t") and name:
            fields[name] += "\n" + line.strip()
        elif ":" in line:
            name, value = line.split(":", 1)
            fields[name] = value.strip()
    return fields


def pool_path(source):
    """The folder of a source package in Debian's pool."""
    initial = source[:4] if source.startswith("lib") else source[0]
    return f"pool/main/{initial}/{source}"


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def write_source_list(prefix, sources_dir, output_dir, toolchain):
    os.makedirs(output_dir, exist_ok=True)
    dscs = {}
    for name in os.listdir(os.path.join(prefix, "sources")):
        if name.endswith(".dsc"):
            fields = dsc_fields(os.path.join(prefix, "sources", name))
            dscs[(fields["Source"], fields["Version"])] = (name, fields)
    lines = [
        "The Debian source packages of the libraries in batch-resize.exe",
        "",
        "Each package below is the exact source scripts/build-windows cross-built (apt-get",
        "source, checked against the signed archive index). Its files are in this folder;",
        "dpkg-source -x PACKAGE.dsc unpacks one. The Debian archive keeps them at",
        "https://deb.debian.org/debian/POOL-FOLDER/ while the release carries that version,",
        "and for good at https://snapshot.debian.org/package/SOURCE/VERSION/.",
        "",
    ]
    unserved = read_unserved(prefix)
    for package, version in read_versions(prefix):
        if (package, version) not in dscs:
            sys.exit(f"no .dsc for {package} {version} in {prefix}/sources")
        dsc_name, fields = dscs[(package, version)]
        files = [line.split() for line in fields["Checksums-Sha256"].splitlines() if line]
        files = [(name, digest) for digest, _, name in files]
        files.append((dsc_name, sha256(os.path.join(prefix, "sources", dsc_name))))
        lines += [f"{package} {version}",
                  f"  https://deb.debian.org/debian/{pool_path(package)}/",
                  f"  https://snapshot.debian.org/package/{package}/{version}/"]
        for name, digest in files:
            source = os.path.join(sources_dir, name)
            if name == dsc_name:
                source = os.path.join(prefix, "sources", dsc_name)
            if (package, name) in unserved:
                lines.append(f"  {digest}  {name} (not served when built: at the snapshot address)")
                continue
            if not os.path.isfile(source) or sha256(source) != digest:
                sys.exit(f"{source}: missing, or not the file {dsc_name} names")
            shutil.copyfile(source, os.path.join(output_dir, name))
            lines.append(f"  {digest}  {name}")
        lines.append("")
    if toolchain:
        lines += ["The compiler's runtime libraries linked in come with Debian 12's mingw-w64",
                  "cross compiler (scripts/install-deps installs it), from these source packages:"]
        for package in toolchain:
            source, version, _ = installed_package(package)
            lines.append(f"  {source} (binary package {package} {version}): "
                         f"https://snapshot.debian.org/package/{source}/")
        lines.append("")
    with open(os.path.join(output_dir, "SOURCES.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def write_windows_text(source, output):
    with open(source, encoding="utf-8") as f:
        text = f.read()
    with open(output, "w", encoding="utf-8-sig", newline="\r\n") as f:
        f.write(text)


def toolchain_options(rest):
    """The packages of [--toolchain PACKAGE]..., or None if anything else is there."""
    packages = []
    while rest[:1] == ["--toolchain"] and len(rest) >= 2:
        packages.append(rest[1])
        rest = rest[2:]
    return None if rest else packages


def main(argv):
    if len(argv) >= 4 and argv[0] in ("notices", "source-list"):
        toolchain = toolchain_options(argv[4:])
        if toolchain is not None:
            if argv[0] == "notices":
                write_notices(argv[1], argv[2], argv[3], toolchain)
            else:
                write_source_list(argv[1], argv[2], argv[3], toolchain)
            return 0
    elif len(argv) == 3 and argv[0] == "windows-text":
        write_windows_text(argv[1], argv[2])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
