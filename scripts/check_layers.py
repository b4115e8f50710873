#!/usr/bin/env python3
"""Fails when a file includes a folder of ours that its layer may not use.

Every target has the top of the tree as its include root, so the compiler cannot keep the
layers apart (docs/architecture.md, "Layers"): this check does, on the #include lines of the
tracked sources, in both forms ("..." and <...>; a <...> name counts only when it starts with
one of the tree's top folders, so system and standard headers pass). Tests, test doubles and
benchmarks may also reach the bindings, the loader and every testing/ folder, since they drive
a library the way the service does.
Usage: scripts/check_layers.py [--self-test]
"""
import pathlib
import posixpath
import re
import subprocess
import sys

# Folder -> the include prefixes its product code may use (its own folder always).
PRODUCT = {
    "platform": [],
    "abi": ["platform/callconv.h"],
    "protocol": [],
    "binding": ["platform"],
    "transport": ["abi", "binding", "platform"],
    "log": ["abi", "binding", "platform"],
    "libs": ["abi", "binding"],
    "server": ["transport", "libs", "log", "platform", "protocol"],
    "service": ["server", "log", "platform"],
    # The client names the codes of the store and envelope answers it shows, and frames as the
    # transport does.
    "client": ["abi/vx.h", "abi/qk.h", "abi/binding.h", "abi/tpkt_frame.h", "companions/vx",
               "platform", "protocol"],
    # Each companion includes its own contract; the store and envelope libraries also platform/.
    "companions/qk": ["abi/qk.h", "platform"],
    "companions/vx": ["abi/vx.h", "platform"],
    # The transport and log client libraries take only the header-only locks of platform/.
    "companions/tpkt": ["abi/tpkt.h", "abi/tpkt_frame.h", "platform/mutex.h",
                        "platform/thread_annotations.h"],
    "companions/tracelink": ["abi/tracelink.h", "platform/mutex.h",
                             "platform/thread_annotations.h"],
}
# Single files with a prefix more than their folder's.
PRODUCT_BY_FILE = {
    # The transport's notice codes for the refusal log; other contract names reach server/
    # through the bindings' headers.
    "server/uRefusalLog.cpp": ["abi/tpkt.h"],
}
# What tests of a folder may use besides its product's prefixes.
TEST_EXTRA = ["binding", "libs", "log", "transport", "platform", "abi", "protocol"]
TEST_EXTRA_BY_FOLDER = {
    # The two framers side by side, and the library's loopback sockets for the component.
    "client": ["companions/tpkt"],
    "transport": ["companions/tpkt/testing"],
    # Key pairs and settings for the envelope tests, made as the key tool makes them.
    "companions/vx": ["tools/vx-keygen"],
}
# Free to include what they drive.
UNCHECKED = ("tools/", "tests/", "fuzz/", "bench/")
TEST_PARTS = {"testing", "bench"}
SOURCES = ["*.cpp", "*.h", "*.c", "*.cc", "*.hpp"]
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"\n]+)"|<([^>\n]+)>)', re.MULTILINE)


def folder_of(path):
    for folder in sorted(PRODUCT, key=len, reverse=True):
        if path.startswith(folder + "/"):
            return folder
    return None


def is_test(path):
    parts = pathlib.PurePosixPath(path).parts
    return path.endswith("_test.cpp") or any(part in TEST_PARTS for part in parts[:-1])


def allowed(path, folder, test, target):
    prefixes = [folder] + PRODUCT[folder] + PRODUCT_BY_FILE.get(path, [])
    if test:
        prefixes += TEST_EXTRA + TEST_EXTRA_BY_FOLDER.get(folder, [])
    if test and "/testing/" in target:
        return True
    return any(target == p or target.startswith(p.rstrip("/") + "/") for p in prefixes)


def faults_in(path, text, tops):
    """The includes of one file (path from the top of the tree) that its layer may not use."""
    folder = folder_of(path)
    if folder is None or path.startswith(UNCHECKED):
        return []
    faults = []
    for quoted, angled in INCLUDE.findall(text):
        name = quoted or angled
        target = name
        if name.startswith(("./", "../")):  # relative: where it lands in the tree
            target = posixpath.normpath(posixpath.join(posixpath.dirname(path), name))
        elif quoted and "/" not in name:  # a file beside this one
            continue
        if target.split("/", 1)[0] not in tops or "/" not in target:
            continue  # a system or standard header, or not in a folder of ours
        if not allowed(path, folder, is_test(path), target):
            shown = f'"{name}"' if quoted else f"<{name}>"
            faults.append(f"{path}: includes {shown}, which {folder}/ may not use")
    return faults


def self_test():
    """The check on planted files: fails when it would let a wrong include through."""
    tops = {"platform", "server", "abi", "libs", "companions", "log", "transport", "tools"}
    cases = [  # path, text, faults expected
        ("platform/x.cpp", '#include "server/uSettings.h"\n', 1),
        ("platform/x.cpp", "#include <server/uSettings.h>\n", 1),
        ("platform/x.cpp", "  #  include<server/uSettings.h>\n", 1),
        ("platform/x.cpp", '#include "../server/uSettings.h"\n', 1),
        ("platform/win32/x.cpp", '#include "../../libs/uStoreLib.h"\n', 1),
        ("libs/x.cpp", '#include "platform/platform.h"\n', 1),
        ("libs/x.cpp", "#include <platform/platform.h>\n", 1),
        ("server/uSettings.cpp", '#include "abi/tpkt.h"\n', 1),
        ("server/uSettings.cpp", '#include "abi/qk.h"\n', 1),
        ("companions/tracelink/x.cpp", '#include "platform/platform.h"\n', 1),
        ("companions/qk/x.cpp", '#include "abi/vx.h"\n', 1),
        ("companions/tpkt/x.cpp", '#include "tools/vx-keygen/keys.h"\n', 1),
        ("server/x_test.cpp", '#include "server/testing/x.h"\n#include <tools/y.h>\n', 1),
        ("platform/x.cpp", '#include <vector>\n#include <sys/types.h>\n#include "x.h"\n', 0),
        ("platform/x.cpp", '#include "platform/thread.h"\n#include "../platform/a.h"\n', 0),
        ("server/uRefusalLog.cpp", '#include "abi/tpkt.h"\n#include <libs/uStoreLib.h>\n', 0),
        ("libs/x.cpp", '#include "abi/qk.h"\n#include <binding/loader.h>\n', 0),
        ("libs/x_test.cpp", '#include "platform/platform.h"\n', 0),
        ("companions/qk/x.cpp", '#include "abi/qk.h"\n#include "platform/platform.h"\n', 0),
        ("tools/x.cpp", '#include "server/uSettings.h"\n', 0),
    ]
    wrong = 0
    for path, text, expected in cases:
        found = faults_in(path, text, tops)
        if len(found) != expected:
            wrong += 1
            print(f"layers self-test: {path} with {text.strip()!r}: {len(found)} faults, "
                  f"expected {expected}: {found}")
    print(f"layers self-test: {len(cases)} cases, {wrong} wrong")
    return 1 if wrong else 0


def main(argv):
    if argv not in ([], ["--self-test"]):
        print("usage: scripts/check_layers.py [--self-test]", file=sys.stderr)
        return 2
    if argv:
        return self_test()
    root = pathlib.Path(__file__).resolve().parent.parent
    files = subprocess.run(["git", "-C", str(root), "ls-files"], capture_output=True, text=True,
                           check=True).stdout.split("\n")
    tops = {path.split("/", 1)[0] for path in files if "/" in path}
    faults = []
    checked = 0
    for path in files:
        if not any(pathlib.PurePosixPath(path).match(pattern) for pattern in SOURCES):
            continue
        source = root / path
        if folder_of(path) is None or path.startswith(UNCHECKED):
            continue
        if not source.exists():  # deleted in the working tree, not yet committed
            continue
        checked += 1
        faults += faults_in(path, source.read_text(encoding="utf-8", errors="replace"), tops)
    for fault in faults:
        print(fault)
    print(f"layers: {checked} files checked, {len(faults)} includes out of their layer")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
