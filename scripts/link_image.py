#!/usr/bin/env python3
"""Runs lld-link so that the image does not depend on where the build folder is.

With /debug, lld-link writes a PDB that records the working folder, the
object files and the whole command line, and under /Brepro the GUID of the
image's CodeView record is a hash of that PDB (and the image's timestamps a
hash of the image). So the link runs in the build folder with every path
under it made relative to it, and /pdbsourcepath stands for the working
folder in the PDB: two builds in different folders give the same image.

    link_image.py BUILD-DIR LINKER ARGUMENT...

Exit status: the linker's.
"""
import os
import subprocess
import sys


def main():
    if len(sys.argv) < 3:
        print("usage: link_image.py BUILD-DIR LINKER ARGUMENT...", file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1]).rstrip("/") + "/"
    args = [a.replace(build, "") for a in sys.argv[3:]]
    return subprocess.run([sys.argv[2], "/pdbsourcepath:/build", *args], cwd=build).returncode


if __name__ == "__main__":
    sys.exit(main())
