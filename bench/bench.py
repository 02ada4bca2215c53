#!/usr/bin/env python3
"""hdrmend's benchmark: workloads, measurements, the table and the plot.

Run through bench/run, which builds the two programs and installs the
measuring tools. This script generates every workload under a scratch
directory, checks that hdrmend and the baseline leave the same bytes behind,
and measures both side by side:

  time     hyperfine medians (and the ratio hdrmend / baseline)
  memory   peak resident set size from /usr/bin/time -v
  calls    system calls per member from strace -c -f

Workloads are written as sparse files where their contents do not matter
(member data of big archive members, the tail of the big executable, the
long-name tables of the alternating nested archives), so a gigabyte workload
costs a few kilobytes of disk.

Both programs write only the bytes that differ from what the file holds, so
a run repeated on the same files would measure no write at all. Every timed
run of an edit is therefore preceded (untimed: hyperfine --prepare) by the
baseline putting the workload back as it was generated (the copy of libc.a,
whose members differ in EI_OSABI, by a copy of it); the smoke mode's
check holds the restore to that, byte for byte. A run with nothing to
change is a workload of its own ("unchanged"), never restored. Hostile
workloads are measured and reported; those measured against the baseline
are not held to a ratio, the hostile note walks are measured against
hdrmend's own run on a normal object of the same size and held to 5x of
it, with the same peak memory. One workload ("show") measures hdrmend
against itself: --show of libc.a, its output discarded, against hdrmend's
own edit of the same libc.a. Two more ("read") hold runs that only read to
hdrmend's own --show of libc.a: --show --json, and --check; a third holds
the --json preview of an edit of an archive of a million members to the
same preview printed as text, and another --check --recursive over a
chain of 2,000 directories to the same check of the same objects in one
directory.
Another ("tree") is `--show --recursive` over a tree of objects against
the baseline's walk of it with the same system calls, with a readelf loop
over the same tree timed beside them.
"""

import argparse
import json
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

AR_MAGIC = b"!<arch>\n"
THIN_MAGIC = b"!<thin>\n"

HDRMEND_EDIT = ["--output-osabi", "FreeBSD"]
BASELINE_EDIT = ["-o", "9"]
HDRMEND_FEATURE = ["--enable-x86-feature", "shstk"]
# A check for CET marking: every member of a libc.a built without it gets
# its line, as with --show.
HDRMEND_CET_CHECK = ["--check", "--enable-x86-feature", "ibt", "--enable-x86-feature", "shstk"]
# A check that every object as compiled holds (EI_OSABI 0).
HDRMEND_OSABI_CHECK = ["--check", "--output-osabi", "none"]
BASELINE_FEATURE = ["-f", "2"]
# What puts a workload back before each timed run: the compiled objects and
# the executable carry EI_OSABI 0, and the executable ibt alone.
RESTORE_EDIT = ["-o", "0"]
# The feature the hostile note walks ask for: one the executable already has.
HOSTILE_FEATURE = ["--enable-x86-feature", "ibt"]
RESTORE_FEATURE = ["-F", "2"]

# ---------------------------------------------------------------------------
# ar archives, written byte by byte


def ar_header(name, size):
    """One 60-byte member header; `name` is the 16-byte name field's text."""
    fields = (name.ljust(16) + "0".ljust(12) + "0".ljust(6) + "0".ljust(6)
              + "644".ljust(8) + str(size).ljust(10))
    assert len(fields) == 58, name
    return fields.encode() + b"`\n"


def long_names(names):
    """The "//" table and each name's field: short names stay in the header
    ("name/"), longer ones become "/offset" references into the table."""
    table = bytearray()
    fields = []
    for n in names:
        if len(n) < 16 and "/" not in n:
            fields.append(n + "/")
        else:
            fields.append("/%d" % len(table))
            table += n.encode() + b"/\n"
    return bytes(table), fields


def write_archive(path, members, index_size=0, thin=False):
    """members: (name, data, apparent_size) triples; data is what the member
    starts with, the rest up to apparent_size is left as a hole. A thin
    archive stores only the headers (sizes are the member files' sizes)."""
    table, fields = long_names([m[0] for m in members])
    with open(path, "wb") as f:
        f.write(THIN_MAGIC if thin else AR_MAGIC)
        if index_size:
            # The symbol index is passed over unread by both programs, so
            # its size matters and its bytes do not: a hole.
            f.write(ar_header("/", index_size))
            f.write((0).to_bytes(4, "big"))
            f.seek(f.tell() + index_size - 4 + (index_size & 1))
        if table:
            f.write(ar_header("//", len(table)))
            f.write(table + (b"\n" if len(table) & 1 else b""))
        for field, (_, data, size) in zip(fields, members):
            f.write(ar_header(field, size))
            if thin:
                continue
            f.write(data[:size])
            if size > len(data):
                f.seek(f.tell() + size - len(data))
            if size & 1:
                f.seek(f.tell() + 1)
        f.truncate(f.tell())


def count_members(path):
    """ELF members of an ordinary archive (index and name table excluded)."""
    n = 0
    with open(path, "rb") as f:
        if f.read(8) != AR_MAGIC:
            return 0
        pos = 8
        while True:
            f.seek(pos)
            h = f.read(60)
            if len(h) < 60:
                return n
            digits = h[48:58].split()
            size = int(digits[0]) if digits and digits[0].isdigit() else 0
            if not h.startswith((b"/ ", b"//", b"/SYM64/")):
                n += 1
            pos += 60 + size + (size & 1)


# ---------------------------------------------------------------------------
# Workloads


class Workload:
    """kind: "edit" (restored before every timed run, so that each one
    changes bytes), "unchanged" (every value already as requested: nothing
    to write, never restored), "hostile" (restored like an edit when it
    has restore_args; against the baseline it is reported without a goal,
    against hdrmend on a normal object, or on its `normal` workload, it is
    held to 5x), "show"
    (hdrmend_args only read and print; the reference, restored like an
    edit, is hdrmend's own edit rather than the baseline) or "read" (both
    commands only read: hdrmend against its own --show, never restored,
    held to `goal`; `statuses` are the exit statuses its run may end with:
    a check ends with 1 where an object does not hold). `reference` names
    the program that runs baseline_args.
    `files` are the files the edit reaches, relative to the workload
    directory. A "tree" workload only reads and prints, as the baseline
    does (both must print the same lines); `beside` is a command timed
    once beside them, not held to a goal."""

    def __init__(self, name, what, members, args, files, kind="edit", series=None,
                 reference="baseline", goal=None, statuses=(0,), normal=None, beside=None,
                 against="--show"):
        self.name, self.what, self.members = name, what, members
        self.hdrmend_args, self.baseline_args, self.restore_args = args
        self.files, self.kind, self.reference = files, kind, reference
        self.goal, self.statuses = goal, statuses
        # What a "read" workload's reference run is, for its goal's line.
        self.against = against
        self.series = series  # member count, for the plot
        # A hostile workload held to 5x of hdrmend's time on the workload
        # of this name, a normal input of the same size.
        self.normal = normal
        # A command timed once beside the workload (a readelf loop), no goal.
        self.beside = beside
        self.result = {}


def sizes(smoke):
    if smoke:
        return dict(objects=20, series=[10, 100, 1000], big_members=(50, 1 << 20),
                    thin=20, exe=16 << 20, many=200, index=4096, same=1000,
                    alternations=20, nested_table=1 << 20, note_entries=1000, region_notes=1000,
                    long_names=(20, 1 << 20), tree=200, deep=(2000, 200), preview=1000)
    return dict(objects=2000, series=[10, 100, 1000, 10000, 100000],
                big_members=(50, 20 << 20), thin=2000, exe=1 << 30, many=100000,
                index=1 << 20, same=10000, alternations=20, nested_table=100 << 20,
                note_entries=65535, region_notes=21845, long_names=(200, 16 << 20),
                tree=20000, deep=(100000, 2000), preview=1000000)


def write_alternating(root, name, nested, obj, alternations, table_size):
    """A thin archive whose members lie inside two nested archives, taken in
    turn: each member names the other archive than the one before, so a walk
    switches nested archives `alternations` times. Each nested archive has a
    long-name table of `table_size` bytes, its members' names at the start
    and a hole behind them. Returns the number of members."""
    per = (alternations + 1) // 2
    offsets = []
    for n in nested:
        names = b"".join(b"member_with_a_long_name_%02d.o/\n" % i for i in range(per))
        size = max(table_size, len(names)) + (max(table_size, len(names)) & 1)
        with open(os.path.join(root, n), "wb") as f:
            f.write(AR_MAGIC + ar_header("//", size) + names)
            f.seek(8 + 60 + size)
            at = []
            for i in range(per):
                at.append(f.tell())
                f.write(ar_header("/%d" % (i * len(names) // per), len(obj)) + obj)
                if len(obj) & 1:
                    f.write(b"\n")
        offsets.append(at)
    table = b"".join(n.encode() + b"/\n" for n in nested)
    starts = [0, len(nested[0]) + 2]
    with open(os.path.join(root, name), "wb") as f:
        f.write(THIN_MAGIC + ar_header("//", len(table)) + table)
        if len(table) & 1:
            f.write(b"\n")
        for k in range(alternations):
            which = k % 2
            f.write(ar_header("/%d:%d" % (starts[which], offsets[which][k // 2]), len(obj)))
    return alternations


EMPTY_NOTE = bytes(12)
# A program-property note (owner "GNU", NT_GNU_PROPERTY_TYPE_0) holding the
# x86 feature-1 AND property with shstk, its property padded to 8.
SHSTK_NOTE = ((4).to_bytes(4, "little") + (16).to_bytes(4, "little") + (5).to_bytes(4, "little") + b"GNU\0"
              + (0xc0000002).to_bytes(4, "little") + (4).to_bytes(4, "little") + (2).to_bytes(4, "little")
              + bytes(4))


def elf64_header(e_type, phoff=0, phnum=0, shoff=0):
    """A little-endian ELFCLASS64 x86-64 header."""
    return (b"\x7fELF" + bytes([2, 1, 1]) + bytes(9) + e_type.to_bytes(2, "little") + (62).to_bytes(2, "little")
            + (1).to_bytes(4, "little") + bytes(8) + phoff.to_bytes(8, "little") + shoff.to_bytes(8, "little")
            + bytes(4) + (64).to_bytes(2, "little") + (56 if phnum else 0).to_bytes(2, "little")
            + phnum.to_bytes(2, "little") + (64 if shoff else 0).to_bytes(2, "little") + bytes(4))


def write_note_executable(path, entries, notes):
    """An executable whose `entries` PT_NOTE entries all name one region of
    `notes` empty notes behind the program-header table: a walk of every
    entry reads the region `entries` times. Returns its size."""
    region = EMPTY_NOTE * notes
    at = 64 + entries * 56
    entry = ((4).to_bytes(4, "little") + bytes(4) + at.to_bytes(8, "little") + bytes(16)
             + len(region).to_bytes(8, "little") * 2 + (4).to_bytes(8, "little"))
    with open(path, "wb") as f:
        f.write(elf64_header(2, phoff=64, phnum=entries) + entry * entries + region)
        return f.tell()


def write_note_relocatable(path, sections, notes):
    """A relocatable object with a SHT_NOTE section for every entry of its
    section-header table but the first (which holds the count: extended
    numbering), all over one region of `notes` empty notes and a
    program-property note with shstk. Returns its size."""
    region = EMPTY_NOTE * notes + SHSTK_NOTE
    at = 64 + sections * 64
    first = bytes(32) + sections.to_bytes(8, "little") + bytes(24)
    entry = ((0).to_bytes(4, "little") + (7).to_bytes(4, "little") + bytes(16) + at.to_bytes(8, "little")
             + len(region).to_bytes(8, "little") + bytes(8) + (4).to_bytes(8, "little") + bytes(8))
    with open(path, "wb") as f:
        f.write(elf64_header(1, shoff=64) + first + entry * (sections - 1) + region)
        return f.tell()


def write_long_name_archive(path, obj, members, table_size):
    """An ordinary archive whose long-name table is one entry of
    `table_size` bytes without a terminator, named by every one of its
    `members` members ("/0"): each member's name is the whole table."""
    with open(path, "wb") as f:
        f.write(AR_MAGIC + ar_header("//", table_size) + b"A" * table_size)
        if table_size & 1:
            f.write(b"\n")
        for _ in range(members):
            f.write(ar_header("/0", len(obj)) + obj)
            if len(obj) & 1:
                f.write(b"\n")


def write_objects(root, subdir, count, template, per_dir=None):
    names = []
    for i in range(count):
        d = subdir if per_dir is None else "%s/d%03d" % (subdir, i // per_dir)
        os.makedirs(os.path.join(root, d), exist_ok=True)
        name = "%s/o%06d.o" % (d, i)
        with open(os.path.join(root, name), "wb") as f:
            f.write(template)
        names.append(name)
    return names


def write_response_file(root, name, operands):
    with open(os.path.join(root, name), "w") as f:
        f.write("\n".join(operands) + "\n")


def write_tree(root, count, template):
    """A build tree: `count` objects in directories of 1000 (of 50 in
    two levels below "tree"), each directory with a linker script and a
    text file beside them, which a walk passes over."""
    names = write_objects(root, "tree/lib", count, template, per_dir=1000)
    for d in sorted({os.path.dirname(n) for n in names}):
        with open(os.path.join(root, d, "libfoo.so"), "w") as f:
            f.write("/* GNU ld script */\nGROUP ( libfoo.so.1 )\n")
        with open(os.path.join(root, d, "README"), "w") as f:
            f.write("objects of the benchmark\n")
    return names


def write_deep_tree(root, name, count, levels, template):
    """`count` objects over a chain of `levels` directories, as many in
    each; made through directory descriptors, since the paths grow past
    PATH_MAX."""
    os.mkdir(os.path.join(root, name))
    fd = os.open(os.path.join(root, name), os.O_RDONLY | os.O_DIRECTORY)
    try:
        for level in range(levels):
            for i in range(count // levels):
                f = os.open("o%06d.o" % i, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644, dir_fd=fd)
                os.write(f, template)
                os.close(f)
            if level + 1 < levels:
                os.mkdir("d", dir_fd=fd)
                below = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = below
    finally:
        os.close(fd)


def make_workloads(root, obj_path, exe_path, smoke, libc, marked_path=None):
    """Writes every workload under `root` and returns their descriptions.
    Commands run with `root` as the working directory."""
    s = sizes(smoke)
    obj = open(obj_path, "rb").read()
    exe = open(exe_path, "rb").read()
    # An object as the edit leaves it: EI_OSABI already FreeBSD.
    edited = obj[:7] + bytes([9]) + obj[8:]
    edit = lambda h, b: (HDRMEND_EDIT + h, BASELINE_EDIT + b, ["baseline"] + RESTORE_EDIT + b)
    same = lambda h, b: (HDRMEND_EDIT + h, BASELINE_EDIT + b, None)
    w = []

    objs = write_objects(root, "objs", s["objects"], obj)
    write_response_file(root, "objs.rsp", objs)
    w.append(Workload("objects", "%d small objects as operands" % len(objs), len(objs),
                      edit(objs, objs), objs))
    w.append(Workload("objects-rsp", "the same through one response file", len(objs),
                      edit(["@objs.rsp"], ["@objs.rsp"]), objs))

    if libc and os.path.exists(libc):
        # Its members do not all carry the same EI_OSABI: put back by a copy.
        shutil.copyfile(libc, os.path.join(root, "libc.a"))
        shutil.copyfile(libc, os.path.join(root, "libc-as-shipped.a"))
        w.append(Workload("libc", "a copy of " + libc, count_members(libc),
                          (HDRMEND_EDIT + ["libc.a"], BASELINE_EDIT + ["libc.a"],
                           ["cp", "libc-as-shipped.a", "libc.a"]), ["libc.a"]))
        # --show of the same copy, with the x86 properties of every member
        # read through its section headers, against hdrmend's own edit of it.
        w.append(Workload("libc-show", "--show of the copy of libc.a, against hdrmend's edit of it",
                          count_members(libc),
                          (["--show", "libc.a"], HDRMEND_EDIT + ["libc.a"],
                           ["cp", "libc-as-shipped.a", "libc.a"]), ["libc.a"],
                          kind="show", reference="hdrmend"))
        # The same copy as JSON lines, and checked for CET marking, against
        # its --show: nothing is written, so nothing is put back.
        w.append(Workload("libc-json", "--show --json of the copy of libc.a, against its --show",
                          count_members(libc), (["--show", "--json", "libc.a"], ["--show", "libc.a"], None),
                          ["libc.a"], kind="read", reference="hdrmend", goal=1.2))
        w.append(Workload("libc-check", "--check for ibt and shstk of the copy of libc.a, against its --show",
                          count_members(libc), (HDRMEND_CET_CHECK + ["libc.a"], ["--show", "libc.a"], None),
                          ["libc.a"], kind="read", reference="hdrmend", goal=1.1, statuses=(0, 1)))

    # A preview as JSON lines against the same preview as text lines, over
    # an archive of members that are ELF headers alone: the cost of the
    # JSON printer and of reading each member before its edit.
    n = s["preview"]
    header_only = elf64_header(1)
    write_archive(os.path.join(root, "preview.a"),
                  [("m%07d.o" % i, header_only, len(header_only)) for i in range(n)])
    w.append(Workload("preview-json", "--show --json preview of an edit of %d members, against its text preview" % n,
                      n, (["--show", "--json"] + HDRMEND_EDIT + ["preview.a"], ["--show"] + HDRMEND_EDIT + ["preview.a"],
                          None), ["preview.a"], kind="read", reference="hdrmend", goal=1.2,
                      against="text preview"))

    for n in s["series"]:
        name = "ar%d.a" % n
        write_archive(os.path.join(root, name),
                      [("m%06d.o" % i, obj, len(obj)) for i in range(n)],
                      index_size=min(s["index"], 16 * n))
        w.append(Workload("ar%d" % n, "ordinary archive of %d small members" % n, n,
                          edit([name], [name]), [name], series=n))

    count, big = s["big_members"]
    write_archive(os.path.join(root, "small50.a"),
                  [("s%02d.o" % i, obj, len(obj)) for i in range(count)])
    write_archive(os.path.join(root, "big50.a"),
                  [("b%02d.o" % i, obj, big) for i in range(count)])
    w.append(Workload("small50", "%d small members" % count, count,
                      edit(["small50.a"], ["small50.a"]), ["small50.a"]))
    w.append(Workload("big50",
                      "%d members of %d MB each (sparse)" % (count, big >> 20), count,
                      edit(["big50.a"], ["big50.a"]), ["big50.a"]))

    thin = objs[: s["thin"]]
    write_archive(os.path.join(root, "thin.a"), [(n, b"", len(obj)) for n in thin], thin=True)
    w.append(Workload("thin", "thin archive of %d members" % len(thin), len(thin),
                      edit(["thin.a"], ["thin.a"]), thin))

    # Nothing to change: every object already as the edit would leave it.
    done = write_objects(root, "objs-same", s["objects"], edited)
    w.append(Workload("objects-same", "%d small objects, nothing to change" % len(done),
                      len(done), same(done, done), done, kind="unchanged"))
    n = s["same"]
    write_archive(os.path.join(root, "same.a"), [("m%06d.o" % i, edited, len(edited)) for i in range(n)],
                  index_size=min(s["index"], 16 * n))
    w.append(Workload("ar-same", "ordinary archive of %d small members, nothing to change" % n,
                      n, same(["same.a"], ["same.a"]), ["same.a"], kind="unchanged"))

    for name, size in (("exe16k", 16 << 10), ("exe1g", s["exe"])):
        with open(os.path.join(root, name), "wb") as f:
            f.write(exe)
            f.truncate(max(size, len(exe)))
        label = "%s executable" % ("16 KB" if size == 16 << 10 else
                                   "%d GB" % (size >> 30) if size >= 1 << 30 else "%d MB" % (size >> 20))
        w.append(Workload(name, "feature edit on a %s (sparse)" % label, 1,
                          (HDRMEND_EDIT + HDRMEND_FEATURE + [name], BASELINE_EDIT + BASELINE_FEATURE + [name],
                           ["baseline"] + RESTORE_EDIT + RESTORE_FEATURE + [name]), [name]))

    many = write_objects(root, "many", s["many"], obj, per_dir=1000)
    write_response_file(root, "many.rsp", many)
    w.append(Workload("rsp-many", "response file of %d operands" % len(many),
                      len(many), edit(["@many.rsp"], ["@many.rsp"]), many))

    # --show --recursive over a tree of objects that carry the ISA level,
    # with a readelf loop over the same tree beside it.
    marked = open(marked_path, "rb").read() if marked_path else obj
    tree = write_tree(root, s["tree"], marked)
    w.append(Workload("tree-show", "--show --recursive over a tree of %d objects" % len(tree), len(tree),
                      (["--show", "--recursive", "tree"], ["-s", "tree"], None), [], kind="tree",
                      beside=["sh", "-c", "find tree -type f | sort | while read -r f; do "
                              "readelf -h -n \"$f\" || :; done >/dev/null 2>&1"]))

    # --check --recursive over a chain of directories against the same
    # objects in one directory: the walk's cost grows with the entries,
    # not with the depth times the entries. Every object holds: no line.
    count, levels = s["deep"]
    write_deep_tree(root, "deep", count, levels, obj)
    write_objects(root, "flat", count, obj)
    w.append(Workload("tree-deep", "--check --recursive over %d objects in a chain of %d directories, "
                      "against the same in one directory" % (count, levels), count,
                      (HDRMEND_OSABI_CHECK + ["--recursive", "deep"], HDRMEND_OSABI_CHECK + ["--recursive", "flat"],
                       None), [], kind="read", reference="hdrmend", goal=1.5,
                      against="--check of the same objects in one directory"))

    # Hostile: a thin archive whose members switch between two nested
    # archives with huge long-name tables.
    nested = ["nest-a.a", "nest-b.a"]
    members = write_alternating(root, "alt.a", nested, obj, s["alternations"], s["nested_table"])
    w.append(Workload("thin-alt", "thin archive alternating %d times between two nested archives "
                      "with %d MB long-name tables (sparse)" % (members, s["nested_table"] >> 20),
                      members, edit(["alt.a"], ["alt.a"]), nested, kind="hostile"))

    # Hostile: tables that name one region of notes again and again, each
    # against hdrmend's own run on a normal object of the same size (the
    # compiled one, its tail a hole). The edit asks for ibt, which the
    # normal executable has and the hostile one has no property for: both
    # walk their notes, and only EI_OSABI is written and put back.
    entries, notes = s["note_entries"], s["region_notes"]
    size = write_note_executable(os.path.join(root, "notes.exe"), entries, notes)
    with open(os.path.join(root, "normal.exe"), "wb") as f:
        f.write(exe)
        f.truncate(max(size, len(exe)))
    w.append(Workload("notes-exe", "feature edit on a %.1f MB executable whose %d PT_NOTE entries all name one region "
                      "of %d empty notes, against a normal executable of that size (sparse)"
                      % (size / 1e6, entries, notes), 1,
                      (HDRMEND_EDIT + HOSTILE_FEATURE + ["notes.exe"], HDRMEND_EDIT + HOSTILE_FEATURE + ["normal.exe"],
                       ["baseline"] + RESTORE_EDIT + ["notes.exe", "normal.exe"]),
                      ["notes.exe", "normal.exe"], kind="hostile", reference="hdrmend"))
    sections = max(2, size // 64)
    size = write_note_relocatable(os.path.join(root, "notes.o"), sections, notes)
    with open(os.path.join(root, "normal.o"), "wb") as f:
        f.write(obj)
        f.truncate(max(size, len(obj)))
    w.append(Workload("notes-rel", "--show of a %.1f MB relocatable object whose %d SHT_NOTE sections all name one "
                      "region of %d empty notes, against a normal object of that size (sparse)"
                      % (size / 1e6, sections - 1, notes), 1,
                      (["--show", "notes.o"], ["--show", "normal.o"], None),
                      ["notes.o", "normal.o"], kind="hostile", reference="hdrmend"))

    # Hostile: every member names one long-name entry as large as the
    # archive, without a terminator; beside it a normal archive of the same
    # size and member count (short names, the members' data sparse).
    n, table = s["long_names"]
    write_long_name_archive(os.path.join(root, "long-names.a"), obj, n, table)
    size = os.path.getsize(os.path.join(root, "long-names.a"))
    per = (size - 8) // n - 60
    write_archive(os.path.join(root, "ar-long-size.a"), [("m%06d.o" % i, obj, per) for i in range(n)])
    w.append(Workload("ar-long-size", "ordinary archive of %d members of %d KB (%d MB, sparse)"
                      % (n, per >> 10, size >> 20), n, edit(["ar-long-size.a"], ["ar-long-size.a"]),
                      ["ar-long-size.a"]))
    w.append(Workload("long-names", "ordinary archive of %d members that all name one %d MB long-name "
                      "entry without a terminator" % (n, table >> 20), n,
                      edit(["long-names.a"], ["long-names.a"]), ["long-names.a"], kind="hostile",
                      normal="ar-long-size"))
    return w


# ---------------------------------------------------------------------------
# Measuring


def run(cmd, cwd, **kw):
    return subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kw)


def check_exit(cmd, cwd, statuses=(0,)):
    r = run(cmd, cwd)
    if r.returncode not in statuses:
        sys.exit("bench: %s failed (%d): %s" % (cmd[0], r.returncode, r.stderr[-2000:]))


def median_times(cmds, cwd, runs, rounds, prepare=None, statuses=(0,)):
    """Medians in seconds, through hyperfine when it is there, else through a
    plain timing loop (smoke mode on a machine without it). hyperfine runs
    the commands in `rounds` rounds, each in the other order, and the median
    of each command's round medians is taken: a machine shared with other
    work drifts, and this keeps the drift out of the ratio. `prepare`, when
    given, runs untimed before every run (warm-up runs included). A run
    may end with any of `statuses`."""
    hyperfine = shutil.which("hyperfine")
    if not hyperfine:
        medians = []
        for _, cmd in cmds:
            times = []
            for _ in range(runs or 5):
                if prepare:
                    check_exit(prepare, cwd)
                t = time.perf_counter()
                check_exit(cmd, cwd, statuses)
                times.append(time.perf_counter() - t)
            medians.append(statistics.median(times))
        return medians
    out = os.path.join(cwd, "hyperfine.json")
    per_command = {label: [] for label, _ in cmds}
    for r in range(rounds):
        order = cmds if r % 2 == 0 else cmds[::-1]
        args = [hyperfine, "-N", "--style", "none", "--warmup", "2", "--export-json", out]
        if statuses != (0,):
            args += ["--ignore-failure"]
        if prepare:
            args += ["--prepare", " ".join(prepare)]
        args += ["--runs", str(runs)] if runs else ["--min-runs", "10", "--max-runs", "60"]
        for label, cmd in order:
            args += ["-n", label, " ".join(cmd)]
        p = run(args, cwd)
        if p.returncode != 0:
            sys.exit("bench: hyperfine failed: " + p.stderr[-2000:])
        for d in json.load(open(out))["results"]:
            per_command[d["command"]].append(d["median"])
        os.remove(out)
    return [statistics.median(per_command[label]) for label, _ in cmds]


def peak_kb(cmd, cwd, runs=7, prepare=None):
    """The median peak resident set over a few runs: the same run of the
    same binary varies by a couple of hundred KB (which pages the loader
    and the kernel's fault-around touch), more than any real difference
    between workloads would show."""
    if not os.access("/usr/bin/time", os.X_OK):
        return None
    peaks = []
    for _ in range(runs):
        if prepare:
            check_exit(prepare, cwd)
        r = run(["/usr/bin/time", "-v"] + cmd, cwd)
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", r.stderr)
        if not m:
            return None
        peaks.append(int(m.group(1)))
    return sorted(peaks)[len(peaks) // 2]


def syscalls(cmd, cwd, prepare=None, statuses=(0,)):
    """Total system calls of one run, and the busiest calls."""
    strace = shutil.which("strace")
    if not strace:
        return None, ""
    if prepare:
        check_exit(prepare, cwd)
    log = os.path.join(cwd, "strace.log")
    if run([strace, "-c", "-f", "-o", log] + cmd, cwd).returncode not in statuses:
        # A sanitizer build's leak checker refuses to run under ptrace.
        return None, "(not countable: the traced run failed)"
    total, calls = None, []
    for line in open(log):
        f = line.split()
        if not f or not re.match(r"^[\d.]+$", f[0]) or len(f) < 5:
            continue
        if f[-1] == "total":
            total = int(f[3])
        else:
            calls.append((int(f[3]), f[-1]))
    os.remove(log)
    calls.sort(reverse=True)
    return total, ", ".join("%s %d" % (n, c) for c, n in calls[:6])


def measure(w, root, tools, runs, rounds):
    h = [tools["hdrmend"]] + w.hdrmend_args
    b = [tools[w.reference]] + w.baseline_args
    # Every measured run of an edit finds the workload as generated, so it
    # has bytes to write; "unchanged" workloads are never put back. A
    # "show" workload's reference is an edit: both of its commands find
    # the workload as generated.
    prepare = restore_command(w, tools)
    for cmd in (h, b):
        if prepare:
            check_exit(prepare, root)
        check_exit(cmd, root, w.statuses)
    th, tb = median_times([("hdrmend", h), ("baseline", b)], root, runs, rounds, prepare, w.statuses)
    w.result = dict(hdrmend=th, baseline=tb, ratio=th / tb,
                    mem_h=peak_kb(h, root, prepare=prepare), mem_b=peak_kb(b, root, prepare=prepare))
    ch, w.result["calls_detail_h"] = syscalls(h, root, prepare, w.statuses)
    cb, w.result["calls_detail_b"] = syscalls(b, root, prepare)
    w.result["calls_h"] = ch / w.members if ch is not None else None
    w.result["calls_b"] = cb / w.members if cb is not None else None
    if w.beside:
        # One run: a loop of one readelf per file costs seconds.
        t = time.perf_counter()
        check_exit(w.beside, root)
        w.result["beside"] = time.perf_counter() - t


# ---------------------------------------------------------------------------
# Same bytes: both programs must leave identical files behind


def verify(tools, obj, exe, libc, scratch, keep, marked=None):
    """Generates the small workloads three times, edits one copy with each
    program and keeps one as generated. Returns what is wrong, one line per
    file: files that the two programs leave different; a file of an edit
    that the edit did not change, or of an "unchanged" workload that it did;
    and a file that the restore before each timed run does not put back as
    it was generated. A "show" workload is checked on a copy of its own
    (see verify_show)."""
    pristine = tempfile.mkdtemp(prefix="verify-", dir=scratch)
    make_workloads(pristine, obj, exe, True, libc, marked)
    dirs = []
    for label in ("hdrmend", "baseline"):
        d = tempfile.mkdtemp(prefix="verify-", dir=scratch)
        work = selected(make_workloads(d, obj, exe, True, libc, marked), keep)
        against_self = [w for w in work if w.reference != "baseline"]
        trees = [w for w in work if w.kind == "tree"]
        work = [w for w in work if w.reference == "baseline" and w.kind != "tree"]
        for w in work:
            args = w.hdrmend_args if label == "hdrmend" else w.baseline_args
            check_exit([tools[label]] + args, d)
        dirs.append(d)
    problems = ["%s: hdrmend and the baseline left different bytes" % f
                for f in differing(dirs[0], dirs[1])]
    for w in work:
        for f in w.files:
            changed = not same_file(os.path.join(dirs[1], f), os.path.join(pristine, f))
            if changed != (w.kind != "unchanged"):
                problems.append("%s: %s by the %s workload %s" % (
                    f, "changed" if changed else "unchanged", w.kind, w.name))
    for w in work:
        if w.restore_args:
            check_exit(restore_command(w, tools), dirs[1])
    problems += ["%s: not put back as generated by the restore" % f
                 for f in differing(dirs[1], pristine)]
    for w in against_self:
        if w.kind in ("show", "read"):
            problems += verify_show(w, tools, obj, exe, libc, scratch, pristine, marked)
        else:
            problems += verify_against_normal(w, tools, obj, exe, libc, scratch, pristine, marked)
    for w in trees:
        problems += verify_tree(w, tools, dirs[0], pristine)
    for d in dirs + [pristine]:
        remove_tree(d)
    return problems


def verify_show(w, tools, obj, exe, libc, scratch, pristine, marked=None):
    """On a fresh set of the small workloads: the show must succeed, print
    a line for every member (a check at most one; JSON lines must parse)
    and leave every file as generated; the reference of a "show" (an edit)
    must change the workload's files, and the restore put them back."""
    problems = []
    d = tempfile.mkdtemp(prefix="verify-", dir=scratch)
    make_workloads(d, obj, exe, True, libc, marked)
    r = run([tools["hdrmend"]] + w.hdrmend_args, d)
    lines = r.stdout.splitlines()
    if r.returncode not in w.statuses:
        problems.append("%s: hdrmend %s failed (%d): %s" % (
            w.name, " ".join(w.hdrmend_args), r.returncode, r.stderr[-500:]))
    elif len(lines) != w.members and not ("--check" in w.hdrmend_args and len(lines) < w.members):
        problems.append("%s: hdrmend %s printed %d lines for %d members" % (
            w.name, " ".join(w.hdrmend_args), len(lines), w.members))
    if "--json" in w.hdrmend_args:
        for line in lines:
            try:
                json.loads(line)
            except ValueError as e:
                problems.append("%s: a line that is no JSON (%s): %r" % (w.name, e, line[:200]))
                break
    problems += ["%s: changed by the show of %s" % (f, w.name) for f in differing(d, pristine)]
    if w.kind == "read":
        check_exit([tools[w.reference]] + w.baseline_args, d)
        problems += ["%s: changed by the reference of %s" % (f, w.name) for f in differing(d, pristine)]
        remove_tree(d)
        return problems
    check_exit([tools[w.reference]] + w.baseline_args, d)
    problems += ["%s: unchanged by the edit that %s is measured against" % (f, w.name)
                 for f in w.files if same_file(os.path.join(d, f), os.path.join(pristine, f))]
    check_exit(restore_command(w, tools), d)
    problems += ["%s: not put back as generated by the restore of %s" % (f, w.name)
                 for f in differing(d, pristine)]
    remove_tree(d)
    return problems


def verify_against_normal(w, tools, obj, exe, libc, scratch, pristine, marked=None):
    """On a fresh set of the small workloads: the hostile run and its
    reference on a normal object must succeed, an edit must change both
    objects and a show neither, and the restore put them back."""
    problems = []
    d = tempfile.mkdtemp(prefix="verify-", dir=scratch)
    make_workloads(d, obj, exe, True, libc, marked)
    for args in (w.hdrmend_args, w.baseline_args):
        r = run([tools["hdrmend"]] + args, d)
        if r.returncode != 0 or r.stderr:
            problems.append("%s: hdrmend %s failed (%d): %s" % (w.name, " ".join(args), r.returncode, r.stderr[-500:]))
    for f in w.files:
        changed = not same_file(os.path.join(d, f), os.path.join(pristine, f))
        if changed != (w.restore_args is not None):
            problems.append("%s: %s by the hostile workload %s" % (f, "changed" if changed else "unchanged", w.name))
    if w.restore_args:
        check_exit(restore_command(w, tools), d)
    problems += ["%s: not put back as generated by the restore of %s" % (f, w.name) for f in differing(d, pristine)]
    remove_tree(d)
    return problems


def verify_tree(w, tools, d, pristine):
    """The walk of a tree: hdrmend and the baseline must both succeed and
    print the very same lines, one for every object, in the byte order of
    the names, and change nothing."""
    problems = []
    h = run([tools["hdrmend"]] + w.hdrmend_args, d)
    b = run([tools["baseline"]] + w.baseline_args, d)
    if h.returncode != 0 or b.returncode != 0:
        problems.append("%s: a walk failed: hdrmend %d (%s), baseline %d (%s)" % (
            w.name, h.returncode, h.stderr[-300:], b.returncode, b.stderr[-300:]))
    elif h.stdout != b.stdout:
        problems.append("%s: hdrmend and the baseline printed different lines" % w.name)
    lines = h.stdout.splitlines()
    if len(lines) != w.members:
        problems.append("%s: hdrmend printed %d lines for %d objects" % (w.name, len(lines), w.members))
    names = [l.split(": ", 1)[0].encode() for l in lines]
    if names != sorted(names):
        problems.append("%s: the lines are not in the byte order of the names" % w.name)
    problems += ["%s: changed by the walk of %s" % (f, w.name)
                 for f in differing(os.path.join(d, "tree"), os.path.join(pristine, "tree"))]
    return problems


def restore_command(w, tools):
    """The command that puts the workload back as generated, or None."""
    if not w.restore_args:
        return None
    return [tools.get(w.restore_args[0], w.restore_args[0])] + w.restore_args[1:]


def differing(one, other):
    """The files under `one` that differ from those of the same name under
    `other`."""
    differ = []
    for dirpath, _, files in os.walk(one):
        for f in files:
            a = os.path.join(dirpath, f)
            if not same_file(a, os.path.join(other, os.path.relpath(a, one))):
                differ.append(os.path.relpath(a, one))
    return sorted(differ)


def remove_tree(path):
    """Removes `path` and everything below it: rm -rf, which a chain of
    2,000 directories does not take past a recursion limit."""
    subprocess.run(["rm", "-rf", "--", path], check=False)


def selected(work, keep):
    """The workloads named in `keep`, every one when it is empty."""
    return [w for w in work if not keep or w.name in keep]


def same_file(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


# ---------------------------------------------------------------------------
# Reporting


def fmt_time(t):
    if t >= 1:
        return "%.2f s" % t
    return "%.1f ms" % (t * 1e3) if t >= 1e-3 else "%.0f µs" % (t * 1e6)


def fmt_mem(kb):
    return "-" if kb is None else "%.1f MB" % (kb / 1024)


def fmt_calls(c):
    return "-" if c is None else ("%.2f" % c if c < 100 else "%.0f" % c)


def table(work):
    rows = ["| workload | members | hdrmend | baseline | ratio | peak memory hdrmend / baseline | syscalls per member hdrmend / baseline |",
            "|---|---:|---:|---:|---:|---:|---:|"]
    for w in work:
        r = w.result
        rows.append("| %s | %d | %s | %s | %.2fx | %s / %s | %s / %s |" % (
            ("hostile: " if w.kind == "hostile" else "") + w.what, w.members, fmt_time(r["hdrmend"]), fmt_time(r["baseline"]), r["ratio"],
            fmt_mem(r["mem_h"]), fmt_mem(r["mem_b"]), fmt_calls(r["calls_h"]), fmt_calls(r["calls_b"])))
    for w in work:
        if w.reference != "baseline":
            rows += ["", "The row \"%s\" measures hdrmend against itself: its baseline columns are"
                     " hdrmend's own %s (%s)%s, not the baseline."
                     % (w.what, "edit" if w.restore_args else "run", " ".join(w.baseline_args),
                        ", restored before every run" if w.restore_args else "")]
    return "\n".join(rows)


def text_plot(points, width=64, height=25):
    """A log-log plot of time against member count: h = hdrmend, b =
    baseline, * where both fall on the same cell."""
    xs = [p[0] for p in points]
    ys = [t for p in points for t in p[1:]]
    lx0, lx1 = math.log10(min(xs)), math.log10(max(xs))
    ly0, ly1 = math.floor(math.log10(min(ys))), math.ceil(math.log10(max(ys)))
    grid = [[" "] * width for _ in range(height)]
    for x, th, tb in points:
        col = round((math.log10(x) - lx0) / (lx1 - lx0 or 1) * (width - 1))
        for t, mark in ((tb, "b"), (th, "h")):
            row = height - 1 - round((math.log10(t) - ly0) / (ly1 - ly0 or 1) * (height - 1))
            grid[row][col] = "*" if grid[row][col] not in (" ", mark) else mark
    labels = {}
    for d in range(int(ly0), int(ly1) + 1):
        labels[height - 1 - round((d - ly0) / (ly1 - ly0 or 1) * (height - 1))] = fmt_time(10 ** d).replace(".0 ", " ")
    lines = []
    for i, row in enumerate(grid):
        lines.append("%9s |%s" % (labels.get(i, ""), "".join(row)))
    lines.append("%9s +%s" % ("", "-" * width))
    axis = [" "] * (width + 20)
    for x in xs:
        col = round((math.log10(x) - lx0) / (lx1 - lx0 or 1) * (width - 1))
        label = "%d" % x if x < 1000 else "%dk" % (x // 1000)
        start = 11 + col - (len(label) - 1 if col == width - 1 else 0)
        for k, ch in enumerate(label):
            axis[start + k] = ch
    lines.append("".join(axis).rstrip())
    lines.append("%s members of an ordinary archive (log scale); h = hdrmend, b = baseline, * = both"
                 % (" " * 11))
    return "\n".join(lines)


def svg_plot(points, path):
    """The same plot as an SVG file, for a browser."""
    W, H, L, B = 640, 400, 70, 50
    xs = [p[0] for p in points]
    ys = [t for p in points for t in p[1:]]
    lx0, lx1 = math.log10(min(xs)), math.log10(max(xs))
    ly0, ly1 = math.floor(math.log10(min(ys))), math.ceil(math.log10(max(ys)))
    X = lambda x: L + (math.log10(x) - lx0) / (lx1 - lx0 or 1) * (W - L - 20)
    Y = lambda t: H - B - (math.log10(t) - ly0) / (ly1 - ly0 or 1) * (H - B - 20)
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="12">' % (W, H),
           '<rect width="100%" height="100%" fill="white"/>',
           '<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="black"/>' % (L, H - B, W - 20, H - B),
           '<line x1="%d" y1="20" x2="%d" y2="%d" stroke="black"/>' % (L, L, H - B)]
    for d in range(int(ly0), int(ly1) + 1):
        out.append('<text x="%d" y="%.1f" text-anchor="end">%s</text>' % (L - 6, Y(10 ** d) + 4, fmt_time(10 ** d)))
        out.append('<line x1="%d" y1="%.1f" x2="%d" y2="%.1f" stroke="#ddd"/>' % (L, Y(10 ** d), W - 20, Y(10 ** d)))
    for x in xs:
        out.append('<text x="%.1f" y="%d" text-anchor="middle">%d</text>' % (X(x), H - B + 18, x))
    out.append('<text x="%d" y="%d" text-anchor="middle">members of an ordinary archive</text>' % ((W + L) // 2, H - 10))
    for i, (label, colour) in enumerate((("hdrmend", "#c0392b"), ("baseline", "#2471a3"))):
        pts = " ".join("%.1f,%.1f" % (X(p[0]), Y(p[1 + i])) for p in points)
        out.append('<polyline points="%s" fill="none" stroke="%s" stroke-width="2"/>' % (pts, colour))
        for p in points:
            out.append('<circle cx="%.1f" cy="%.1f" r="3" fill="%s"/>' % (X(p[0]), Y(p[1 + i]), colour))
        out.append('<text x="%d" y="%d" fill="%s">%s</text>' % (L + 10, 35 + 16 * i, colour, label))
    out.append("</svg>")
    open(path, "w").write("\n".join(out) + "\n")


def machine():
    lines = ["nproc: " + run(["nproc"], "/").stdout.strip(),
             "kernel: " + " ".join(platform.uname()[i] for i in (0, 2, 4))]
    if shutil.which("lscpu"):
        cpu = run(["lscpu"], "/").stdout.splitlines()
        lines += cpu[:10] + [l for l in cpu[10:] if l.startswith("Hypervisor vendor")]
    with open("/proc/meminfo") as f:
        lines.append("memory: " + f.readline().split(":", 1)[1].strip())
    return "\n".join(lines)


def targets(work):
    """The goals, each with its verdict."""
    by = {w.name: w.result for w in work}
    notes = []
    for w in work:
        if w.kind == "hostile" and w.reference == "hdrmend":
            # Held to 5x of the normal object of the same size, and to its
            # peak memory: no more above it than single runs spread (256 KB;
            # the table's 64 KB window and the walk's code pages are in it).
            r = w.result
            flat = r["mem_h"] is None or r["mem_b"] is None or r["mem_h"] <= r["mem_b"] + 256
            notes.append("%s hostile %s: %.2fx of the normal object's (goal 5.0x), peak %s against %s" % (
                "ok  " if r["ratio"] <= 5.0 and flat else "MISS", w.what, r["ratio"],
                fmt_mem(r["mem_h"]), fmt_mem(r["mem_b"])))
            continue
        if w.kind == "hostile" and w.normal in by:
            # Held to 5x of hdrmend on a normal input of the same size.
            r = w.result["hdrmend"] / by[w.normal]["hdrmend"]
            notes.append("%s hostile %s: %s, %.2fx of the normal archive of the same size (goal 5.0x); "
                         "peak %s against %s; the baseline %s" % (
                             "ok  " if r <= 5.0 else "MISS", w.what, fmt_time(w.result["hdrmend"]), r,
                             fmt_mem(w.result["mem_h"]), fmt_mem(by[w.normal]["mem_h"]),
                             fmt_time(w.result["baseline"])))
            continue
        if w.kind == "hostile":
            # Reported, not held to a ratio.
            notes.append("hostile %s: hdrmend %s, peak %s; baseline %s, peak %s (no goal)" % (
                w.what, fmt_time(w.result["hdrmend"]), fmt_mem(w.result["mem_h"]),
                fmt_time(w.result["baseline"]), fmt_mem(w.result["mem_b"])))
            continue
        if w.kind == "show":
            notes.append("%s %s: %.2fx of hdrmend's edit (goal 3.0x)" % (
                "ok  " if w.result["ratio"] <= 3.0 else "MISS", w.what, w.result["ratio"]))
            continue
        if w.kind == "read":
            notes.append("%s %s: %.2fx of hdrmend's %s (goal %.1fx)" % (
                "ok  " if w.result["ratio"] <= w.goal else "MISS", w.what, w.result["ratio"], w.against, w.goal))
            continue
        if w.beside and "beside" in w.result:
            notes.append("     beside it, a readelf loop over the same tree (one readelf -h -n per file): %s,"
                         " %.0fx hdrmend's time (no goal)" % (fmt_time(w.result["beside"]),
                                                              w.result["beside"] / w.result["hdrmend"]))
        # The 2,000 small objects and every archive, with or without
        # anything to change: 1.3x; the executables and the huge response
        # file: 1.5x.
        tight = w.name in ("objects", "objects-rsp", "objects-same", "libc", "small50", "big50", "thin",
                           "tree-show") or w.name.startswith("ar")
        limit = 1.3 if tight else 1.5
        notes.append("%s %s: %.2fx of the baseline (goal %.1fx)" % (
            "ok  " if w.result["ratio"] <= limit else "MISS", w.what, w.result["ratio"], limit))
    series = [w for w in work if w.series]
    if series and series[0].result["mem_h"] and series[-1].result["mem_h"]:
        a, b = series[0].result["mem_h"], series[-1].result["mem_h"]
        notes.append("%s peak memory, %d vs %d members: %d vs %d KB" % (
            "ok  " if b <= a * 1.02 + 64 else "MISS", series[0].series, series[-1].series, a, b))
    small = next((w for w in work if w.name == "small50"), None)
    big = next((w for w in work if w.name == "big50"), None)
    if small and big and small.result["mem_h"] and big.result["mem_h"]:
        a, b = small.result["mem_h"], big.result["mem_h"]
        notes.append("%s peak memory, small vs big members: %d vs %d KB" % (
            "ok  " if b <= a * 1.02 + 64 else "MISS", a, b))
    f16 = next((w for w in work if w.name == "exe16k"), None)
    fbig = next((w for w in work if w.name == "exe1g"), None)
    if f16 and fbig:
        r = fbig.result["hdrmend"] / f16.result["hdrmend"]
        notes.append("%s feature edit, %s vs 16 KB executable: %.2fx (goal 1.5x)" % (
            "ok  " if r <= 1.5 else "MISS", fbig.what.split(" a ")[-1].split(" exec")[0], r))
    return "\n".join(notes)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--hdrmend", required=True)
    p.add_argument("--baseline", required=True)
    p.add_argument("--object", required=True, help="a small relocatable object to copy")
    p.add_argument("--exe", required=True, help="a small executable with the x86 feature property")
    p.add_argument("--marked", default=None, help="a small object that carries the x86 ISA level (the tree's)")
    p.add_argument("--libc", default="/usr/lib/x86_64-linux-gnu/libc.a")
    p.add_argument("--scratch", default=None, help="where workloads go (default: a temporary dir)")
    p.add_argument("--out", required=True, help="directory for results.md and plot.svg")
    p.add_argument("--plot", default=None, help="another file to write the plot to (doc/benchmarks.svg)")
    p.add_argument("--smoke", action="store_true", help="tiny workloads, few runs")
    p.add_argument("--runs", type=int, default=0, help="fixed number of timed runs")
    p.add_argument("--rounds", type=int, default=0, help="hyperfine rounds per workload (default 5, smoke 1)")
    p.add_argument("--only", default="", help="comma-separated workload names to measure")
    a = p.parse_args()

    tools = dict(hdrmend=os.path.abspath(a.hdrmend), baseline=os.path.abspath(a.baseline))
    os.makedirs(a.out, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="hdrmend-bench-", dir=a.scratch)
    try:
        keep = set(filter(None, a.only.split(",")))
        problems = verify(tools, a.object, a.exe, a.libc, scratch, keep, a.marked)
        if problems:
            sys.exit("bench: the check of the workloads failed:\n" + "\n".join(problems[:20]))
        print("same bytes: hdrmend and the baseline leave identical files, every edit changes its files,"
              " nothing-to-change leaves them alone, the restore puts them back", flush=True)
        root = os.path.join(scratch, "work")
        os.makedirs(root)
        work = selected(make_workloads(root, a.object, a.exe, a.smoke, a.libc, a.marked), keep)
        for w in work:
            print("measuring: " + w.what, flush=True)
            measure(w, root, tools, a.runs or (3 if a.smoke else 0), a.rounds or (1 if a.smoke else 5))
    finally:
        remove_tree(scratch)

    points = [(w.series, w.result["hdrmend"], w.result["baseline"]) for w in work if w.series]
    report = ["## Results", "", table(work), ""]
    if len(points) > 1:
        svg_plot(points, os.path.join(a.out, "plot.svg"))
        if a.plot:
            svg_plot(points, a.plot)
        report += ["Time against the number of members:", "", "```", text_plot(points), "```", ""]
    report += ["Goals:", "", "```", targets(work), "```", "",
               "System calls of hdrmend, busiest first, per workload:", "", "```"]
    report += ["%-22s %s" % (w.name, w.result["calls_detail_h"]) for w in work]
    report += ["```", "", "Measured on:", "", "```", machine(), "```", ""]
    text = "\n".join(report)
    open(os.path.join(a.out, "results.md"), "w").write(text)
    json.dump({w.name: dict(w.result, members=w.members, what=w.what) for w in work},
              open(os.path.join(a.out, "results.json"), "w"), indent=1)
    print(text)


if __name__ == "__main__":
    main()
