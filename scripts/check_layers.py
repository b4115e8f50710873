#!/usr/bin/env python3
"""Fails when a file includes a folder of ours that its layer may not use.

Every target has the top of the tree as its include root, so the compiler cannot keep the
layers apart (docs/architecture.md, "Layers"): this check does, on the #include lines of the
tracked sources. Tests, test doubles and benchmarks may also reach the bindings, the loader
and every testing/ folder, since they drive a library the way the service does.
"""
import pathlib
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
    "libs": ["abi", "binding", "platform"],
    "server": ["abi", "transport", "libs", "log", "platform", "protocol"],
    "service": ["server", "log", "platform"],
    "client": ["abi", "companions/vx", "platform", "protocol"],
    "companions/qk": ["abi", "platform"],
    "companions/vx": ["abi", "platform"],
    "companions/tpkt": ["abi", "platform/mutex.h", "platform/thread_annotations.h"],
    "companions/tracelink": ["abi", "platform"],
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
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_of(path):
    for folder in sorted(PRODUCT, key=len, reverse=True):
        if path.startswith(folder + "/"):
            return folder
    return None


def is_test(path):
    parts = pathlib.PurePosixPath(path).parts
    return path.endswith("_test.cpp") or any(part in TEST_PARTS for part in parts[:-1])


def allowed(folder, test, target):
    prefixes = [folder] + PRODUCT[folder]
    if test:
        prefixes += TEST_EXTRA + TEST_EXTRA_BY_FOLDER.get(folder, [])
    if test and "/testing/" in target:
        return True
    return any(target == p or target.startswith(p.rstrip("/") + "/") for p in prefixes)


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    files = subprocess.run(["git", "-C", str(root), "ls-files", "*.cpp", "*.h"],
                           capture_output=True, text=True, check=True).stdout.split()
    faults = []
    checked = 0
    for path in files:
        folder = folder_of(path)
        if folder is None or path.startswith(UNCHECKED):
            continue
        checked += 1
        source = root / path
        if not source.exists():  # deleted in the working tree, not yet committed
            continue
        text = source.read_text(encoding="utf-8", errors="replace")
        for target in INCLUDE.findall(text):
            # A name without a folder is a file beside this one.
            if "/" in target and not allowed(folder, is_test(path), target):
                faults.append(f"{path}: includes \"{target}\", which {folder}/ may not use")
    for fault in faults:
        print(fault)
    print(f"layers: {checked} files checked, {len(faults)} includes out of their layer")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
