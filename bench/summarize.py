#!/usr/bin/env python3
"""Prints the benchmark table from the lines "R TEST LABEL METRIC VALUE" that bench/run collected.

Every figure is the median of its runs; every ratio is taken between medians of the same run, but
for b's, each the median of the ratios within one round (see `per_round`).
usage: summarize.py HEADER RESULTS
"""
import statistics
import sys
from collections import defaultdict


def load(path):
    values = defaultdict(list)
    with open(path) as results:
        for line in results:
            parts = line.split()
            if len(parts) == 5 and parts[0] == "R":
                values[tuple(parts[1:4])].append(float(parts[4]))
    return values


def main():
    header, results = sys.argv[1], sys.argv[2]
    values = load(results)

    def median(test, label, metric):
        runs = values.get((test, label, metric))
        if not runs:
            raise SystemExit(f"summarize: no runs of {test} {label} {metric}")
        return statistics.median(runs)

    def quartiles(test, label, metric):
        low, _, high = statistics.quantiles(values[(test, label, metric)], n=4)
        return f"{low:.1f}-{high:.1f}"

    def count(test, label, metric):
        return len(values.get((test, label, metric), []))

    def per_round(test, label, ratio, *metrics):
        """The median of `ratio` over the rounds, each round's figures taken together. b times every
        case once a round, in turn; this machine runs in phases of seconds that slow every case of
        a round alike (seen: the 1 MiB payload's starts fell into two groups 20 ms apart, by
        round), and a ratio of medians then flips with the number of rounds in each phase."""
        runs = [values.get((test, label, metric), []) for metric in metrics]
        if not runs[0] or any(len(r) != len(runs[0]) for r in runs):
            raise SystemExit(f"summarize: {test} {label}: not one figure of each a round")
        return statistics.median(ratio(*figures) for figures in zip(*runs))

    def has(test, label, metric):
        return bool(values.get((test, label, metric)))

    def ran(test):
        """Whether the benchmark ran: bench/run --only runs one."""
        return any(key[0] == test for key in values)

    rows = []  # (benchmark, case, ratio, target, verdict, detail)

    def row(name, case, ratio, target, detail):
        """target: None, or (relation, bound) with relation one of ">=", "<=", "<"."""
        verdict, shown = "", ""
        if target is not None:
            relation, bound = target
            met = {">=": ratio >= bound, "<=": ratio <= bound, "<": ratio < bound}[relation]
            verdict = "met" if met else "MISSED"
            shown = f"{relation} {bound:.2f}"
        rows.append((name, case, f"{ratio:.3f}", shown, verdict, detail))

    mib = 1024 * 1024

    # a. reader throughput against zstd alone, same frame, same process.
    if ran("reader"):
        frame = median("reader", "frame", "bytes")
        shipped = median("reader", "payload_read", "ms")
        stream = median("reader", "stream_128k", "ms")
        single = median("reader", "single_pass", "ms")
        n = count("reader", "payload_read", "ms")
        row("a. reader", "payload_read / zstd stream 128 KiB", stream / shipped, (">=", 0.95),
            f"{frame / mib / shipped * 1000:.0f} vs {frame / mib / stream * 1000:.0f} MiB/s, n={n}")
        row("a. reader", "payload_read / zstd single pass", single / shipped, None,
            f"single pass {frame / mib / single * 1000:.0f} MiB/s (needs the whole output in memory)")

    # b. start until run_code, against writing the files plus decoding the frame, the same launcher
    # extracting serially, and an empty process's start to end (the launcher starts two).
    if ran("extract"):
        for corpus in ("tiny", "many", "few"):
            if not has("extract", corpus, "launcher_entry_ms"):
                continue
            corpora = corpus != "tiny"  # the targets are set on the two corpora
            entry = median("extract", corpus, "launcher_entry_ms")
            child = median("extract", corpus, "launcher_child_ms")
            write = median("extract", corpus, "write_ms")
            decode = median("extract", corpus, "decode_ms")
            empty = median("extract", corpus, "empty_ms")
            serial = median("extract", corpus, "serial_entry_ms")
            n = count("extract", corpus, "launcher_entry_ms")
            def ratio(over):
                return per_round("extract", corpus, over, "launcher_entry_ms", "write_ms",
                                 "decode_ms", "empty_ms", "serial_entry_ms", "in_process_ms")
            if corpora:
                row("b. extraction", f"{corpus}: start→run_code / (write + decode)",
                    ratio(lambda l, w, d, e, s, i: l / (w + d)), ("<=", 1.10),
                    f"{entry:.0f} ms (child {child:.0f}) vs {write:.0f} + {decode:.0f} ms, n={n}")
                # The same extraction code run inside the driver, without the two process starts.
                inside = median("extract", corpus, "in_process_ms")
                row("b. extraction", f"{corpus}: in-process extraction / (write + decode)",
                    ratio(lambda l, w, d, e, s, i: i / (w + d)), None,
                    f"{inside:.0f} ms, {entry - inside:.0f} ms less than the launcher with its two "
                    "processes")
            row("b. extraction", f"{corpus}: start→run_code / (write + decode + 2 empty starts)",
                ratio(lambda l, w, d, e, s, i: l / (w + d + 2 * e)),
                ("<=", 0.90) if corpora else None,
                f"{entry:.0f} vs {write:.0f} + {decode:.0f} + 2 × {empty:.0f} ms, n={n}")
            # Writing and decoding fully overlapped: what the writer threads could reach at best.
            row("b. extraction", f"{corpus}: start→run_code / (max(write, decode) + 2 empty starts)",
                ratio(lambda l, w, d, e, s, i: l / (max(w, d) + 2 * e)),
                ("<=", 1.10) if corpora else None,
                f"{entry:.0f} vs {max(write, decode):.0f} + 2 × {empty:.0f} ms")
            row("b. extraction", f"{corpus}: start→run_code / serial launcher",
                ratio(lambda l, w, d, e, s, i: l / s), None if corpora else ("<=", 1.02),
                f"{entry:.0f} vs {serial:.0f} ms (middle half "
                f"{quartiles('extract', corpus, 'launcher_entry_ms')} vs "
                f"{quartiles('extract', corpus, 'serial_entry_ms')}; medians' ratio "
                f"{entry / serial:.3f}), n={n}")
        # Held to one core: the launcher's writers must not cost more than they overlap.
        for corpus in ("many", "few"):
            label = f"{corpus}-one-core"
            if not has("extract", label, "launcher_entry_ms"):
                continue
            entry = median("extract", label, "launcher_entry_ms")
            serial = median("extract", label, "serial_entry_ms")
            processors = median("extract", label, "processors")
            row("b. extraction", f"{corpus}, one core: start→run_code / serial launcher",
                per_round("extract", label, lambda l, s: l / s, "launcher_entry_ms",
                          "serial_entry_ms"), ("<=", 1.03),
                f"{entry:.0f} vs {serial:.0f} ms (middle half "
                f"{quartiles('extract', label, 'launcher_entry_ms')} vs "
                f"{quartiles('extract', label, 'serial_entry_ms')}; medians' ratio "
                f"{entry / serial:.3f}); the driver saw "
                f"{processors:.0f} processor(s), n={count('extract', label, 'launcher_entry_ms')}")

    # j. where the in-process extraction's time goes: the reader from memory, from a fresh mapping
    # and from one read ahead, and the extraction with no, one and two writers. No targets.
    if ran("breakdown"):
        for corpus in ("many", "few"):
            if not has("breakdown", corpus, "decode_ms"):
                continue
            m = {metric: median("breakdown", corpus, f"{metric}_ms")
                 for metric in ("decode", "reader_memory", "reader_mapped", "reader_ahead",
                                "extract_w0", "extract_w1", "extract_w2")}
            n = count("breakdown", corpus, "decode_ms")
            row("j. breakdown", f"{corpus}: reader, fresh mapping / memory",
                m["reader_mapped"] / m["reader_memory"], None,
                f"{m['reader_mapped']:.0f} vs {m['reader_memory']:.0f} ms (zstd alone "
                f"{m['decode']:.0f}), n={n}")
            row("j. breakdown", f"{corpus}: reader, mapping read ahead / memory",
                m["reader_ahead"] / m["reader_memory"], None,
                f"{m['reader_ahead']:.0f} vs {m['reader_memory']:.0f} ms")
            for writers in (1, 2):
                row("j. breakdown", f"{corpus}: extraction, {writers} writer(s) / none",
                    m[f"extract_w{writers}"] / m["extract_w0"], None,
                    f"{m[f'extract_w{writers}']:.0f} vs {m['extract_w0']:.0f} ms")
            row("j. breakdown", f"{corpus}: extraction, 2 writers / zstd alone",
                m["extract_w2"] / m["decode"], None,
                f"{m['extract_w2']:.0f} vs {m['decode']:.0f} ms")
            # Since the opening thread: the same two writers with the files opened on the
            # decoding thread, the opening thread's start refused.
            if has("breakdown", corpus, "extract_w2_unopened_ms"):
                inline = median("breakdown", corpus, "extract_w2_unopened_ms")
                row("j. breakdown", f"{corpus}: extraction, 2 writers, opening thread / opened "
                    "on the decoding thread", m["extract_w2"] / inline, None,
                    f"{m['extract_w2']:.0f} vs {inline:.0f} ms")

    # c. the child's start with a small and a large payload. Single starts spread over several
    # milliseconds around about 40, so the middle half of each is shown beside the medians.
    if has("stamp", "talven-tiny", "child_ms"):
        small = median("stamp", "talven-tiny", "child_ms")
        large = median("stamp", "talven-few", "child_ms")
        row("c. child start", "400 MiB / 1 MiB payload", large / small, ("<=", 1.05),
            f"{large:.1f} vs {small:.1f} ms (middle half {quartiles('stamp', 'talven-few', 'child_ms')}"
            f" vs {quartiles('stamp', 'talven-tiny', 'child_ms')}), "
            f"n={count('stamp', 'talven-tiny', 'child_ms')}")

    # d. the parent's peak memory, 400 MiB against 1 MiB payload, a silent NSIS launcher beside it:
    # committed private memory as Windows counts PrivateUsage (the target), what the system's
    # counters reported (under wine: resident anonymous memory) and the peak working set.
    if ran("memory"):
        def memory_row(metric, case, target, note=""):
            small, large = (median("memory", f"talven-{c}", metric) for c in ("tiny", "few"))
            nsis_small, nsis_large = (median("memory", f"nsis-lzma-{c}", metric) for c in ("tiny", "few"))
            row("d. memory", f"{case}, 400 MiB / 1 MiB", large / small, target,
                f"{large / mib:.1f} vs {small / mib:.1f} MiB; NSIS lzma {nsis_large / mib:.1f} vs "
                f"{nsis_small / mib:.1f} MiB" + note)

        memory_row("peak_committed", "peak committed private", ("<=", 1.10),
                   f"; n={count('memory', 'talven-tiny', 'peak_committed')}, "
                   f"{median('memory', 'talven-tiny', 'memory_walks'):.0f} walks of the 1 MiB run")
        after = median("memory", "talven-few", "private_after_exit")
        reported = median("memory", "talven-few", "peak_private")
        memory_row("peak_private", "peak private as reported", None,
                   "" if after >= reported / 2 else f"; read after the exit: {max(after, 0) / mib:.1f} MiB")
        memory_row("peak_working_set", "peak working set", None)

    # e. removal of the extraction directory.
    if ran("cleanup"):
        for corpus in ("many", "few"):
            shipped = median("cleanup", corpus, "launcher_ms")
            plain = median("cleanup", corpus, "plain_ms")
            row("e. cleanup", f"{corpus}: launcher / plain delete", shipped / plain, None,
                f"{shipped:.0f} vs {plain:.0f} ms, n={count('cleanup', corpus, 'launcher_ms')}")

    # f. whole runs against NSIS.
    if has("time", "talven-many", "total_ms"):
        for corpus in ("many", "few"):
            ours = median("time", f"talven-{corpus}", "total_ms")
            size = median("size", f"talven-{corpus}", "bytes")
            for compressor in ("lzma", "zlib"):
                theirs = median("time", f"nsis-{compressor}-{corpus}", "total_ms")
                their_size = median("size", f"nsis-{compressor}-{corpus}", "bytes")
                left = median("time", f"nsis-{compressor}-{corpus}", "leftovers")
                row("f. peer", f"{corpus}: whole run / NSIS {compressor}", ours / theirs, ("<", 1.0),
                    f"{ours:.0f} vs {theirs:.0f} ms; exe {size / mib:.1f} vs "
                    f"{their_size / mib:.1f} MiB" + (f"; NSIS left {left:.0f}" if left else ""))
            left = median("time", f"talven-{corpus}", "leftovers")
            if left:
                rows.append(("f. peer", f"{corpus}: entries left in TMP", f"{left:.0f}", "0", "MISSED", ""))

        null = median("time", "null", "total_ms")
        null_shell = median("time", "null-shell32", "total_ms")
        rows.append(("f. peer", "for scale: an empty process", "", "", "",
                     f"{null:.0f} ms start to end; {null_shell:.0f} ms when it imports shell32"))

    # k. a program entry's whole run: against the program started plainly, and against a DLL entry
    # of the same size, whose run is two process starts and the extraction.
    if has("time", "program-temp", "total_ms"):
        plain = median("time", "program-plain", "total_ms")
        temp = median("time", "program-temp", "total_ms")
        cache = median("time", "program-cache", "total_ms")
        library = median("time", "library-temp", "total_ms")
        empty = median("time", "null", "total_ms")
        extraction = max(library - 2 * empty, 0.0)
        row("k. program entry", "temporary / (plain + extraction + empty start)",
            temp / (plain + extraction + empty), ("<=", 1.0),
            f"{temp:.1f} vs {plain:.1f} + {extraction:.1f} + {empty:.1f} ms (the extraction: "
            f"a DLL entry's {library:.1f} ms less two empty starts)")
        row("k. program entry", "warm cache start / (plain + 1.25 x empty start)",
            cache / (plain + 1.25 * empty), ("<=", 1.0),
            f"{cache:.1f} vs {plain:.1f} + 1.25 x {empty:.1f} ms")

    # g. packing against zstd on a tar, at the same level with the same threads.
    if ran("pack"):
        for level in (3, 19):
            for corpus in ("tiny", "many", "few"):
                label = f"{corpus}-{level}"
                case = f"{corpus}, level {level}"
                if not values.get(("pack", label, "talven_ms")):
                    rows.append(("g. packing", f"{case}: not packed in this run", "", "", "", ""))
                    continue
                ours = median("pack", label, "talven_ms")
                theirs = median("pack", label, "zstd_ms")
                size = median("pack", label, "talven_bytes")
                block = median("pack", label, "block_bytes")
                their_size = median("pack", label, "zstd_bytes")
                n = count("pack", label, "talven_ms")
                # The launcher's own few hundred KiB outweigh a 1 MiB payload: sizes of the
                # larger corpora only.
                if corpus != "tiny":
                    row("g. packing", f"{case}: exe size / tar.zst", size / their_size,
                        ("<=", 1.00), f"{size / mib:.2f} vs {their_size / mib:.2f} MiB; the "
                        f"launcher adds {(size - block) / 1024:.0f} KiB")
                row("g. packing", f"{case}: time / tar | zstd", ours / theirs, ("<=", 1.05),
                    f"{ours / 1000:.2f} vs {theirs / 1000:.2f} s, n={n}")
                if corpus == "tiny":
                    row("g. packing", f"{case}: time / 1 s", ours / 1000, ("<=", 1.00),
                        f"{ours:.0f} ms, n={n}")

    # h. the frame's content checksum: the same frame with it and without it (the flag cleared and
    # the four bytes dropped), through the extraction loop in process and through the reader alone.
    if ran("checksum"):
        for corpus in ("many", "few"):
            def both(metric):  # the clock's median and the CPU time's
                return (median("checksum", corpus, f"{metric}_ms"),
                        median("checksum", corpus, f"{metric}_cpu_ms"))

            with_sum, with_cpu = both("extract_checksum")
            without, without_cpu = both("extract_plain")
            n = count("checksum", corpus, "extract_checksum_ms")
            row("h. checksum", f"{corpus}: extraction with / without checksum", with_sum / without,
                ("<=", 1.02), f"{with_sum:.0f} vs {without:.0f} ms (middle half "
                f"{quartiles('checksum', corpus, 'extract_checksum_ms')} vs "
                f"{quartiles('checksum', corpus, 'extract_plain_ms')}); CPU {with_cpu:.0f} vs "
                f"{without_cpu:.0f} ms ({with_cpu / without_cpu:.3f}), n={n}")
            # Decoding alone is far steadier than writing files here: its difference is the
            # checksum's cost, set against the extraction's time without it.
            extraction, extraction_cpu = without, without_cpu
            with_sum, with_cpu = both("read_checksum")
            without, without_cpu = both("read_plain")
            row("h. checksum", f"{corpus}: decoding with / without checksum", with_sum / without,
                None, f"{with_sum:.0f} vs {without:.0f} ms: {with_sum - without:.0f} ms, "
                f"{100 * (with_sum - without) / extraction:.1f}% of the extraction; CPU "
                f"{with_cpu:.0f} vs {without_cpu:.0f} ms: "
                f"{100 * (with_cpu - without_cpu) / extraction_cpu:.1f}% of the extraction's CPU")

    # i. cache mode: later starts against a direct load of the same DLL and against NSIS, first
    # starts against temporary mode, and memory. Rows that rest on other benchmarks' runs (f's whole
    # runs, d's parent memory) show when those ran too.
    for corpus in ("many", "few"):
        if not has("stamp", f"cache-warm-{corpus}", "entry_ms"):
            continue
        warm = median("stamp", f"cache-warm-{corpus}", "entry_ms")
        host = median("stamp", f"host-{corpus}", "entry_ms")
        row("i. cache mode", f"{corpus}: later start→run_code / bench-host.exe", warm / host,
            ("<=", 1.25), f"{warm:.1f} vs {host:.1f} ms, n={count('stamp', f'cache-warm-{corpus}', 'entry_ms')}")
    for corpus in ("many", "few"):
        if not has("stamp", f"cache-warm-{corpus}", "total_ms"):
            continue
        warm = median("stamp", f"cache-warm-{corpus}", "total_ms")
        host = median("stamp", f"host-{corpus}", "total_ms")
        row("i. cache mode", f"{corpus}: later start to the process's end / bench-host.exe",
            warm / host, None,
            f"{warm:.1f} vs {host:.1f} ms, n={count('stamp', f'cache-warm-{corpus}', 'total_ms')}")
    for corpus in ("many", "few"):
        if not has("phases", corpus, "entry_ms"):
            continue
        parts = [("start→cache mode", "chosen_ms"), ("hold", "held_ms"), ("marker", "marker_ms"),
                 ("check", "checked_ms"), ("variables", "published_ms"),
                 ("load→run_code", "load_ms"), ("run_code→end", "after_entry_ms")]
        row("i. cache mode", f"{corpus}: a later start's check before the application, ms",
            median("phases", corpus, "checked_ms"), ("<=", 2.0),
            f"the entry, its imports from the folder, the marker's listing loaded; "
            f"n={count('phases', corpus, 'checked_ms')}")
        row("i. cache mode", f"{corpus}: a later start phase by phase (medians), ms",
            median("phases", corpus, "entry_ms"), None,
            ", ".join(f"{name} {median('phases', corpus, metric):.2f}" for name, metric in parts)
            + f"; n={count('phases', corpus, 'entry_ms')}, the phase launcher's start→run_code as ratio")
    for corpus in ("many", "few"):
        if not has("time", f"talven-cache-{corpus}", "total_ms"):
            continue
        warm = median("time", f"talven-cache-{corpus}", "total_ms")
        zlib = median("time", f"nsis-zlib-{corpus}", "total_ms")
        row("i. cache mode", f"{corpus}: later whole run / NSIS zlib", warm / zlib, ("<=", 0.10),
            f"{warm:.0f} vs {zlib:.0f} ms, n={count('time', f'talven-cache-{corpus}', 'total_ms')}")
    for corpus in ("many", "few"):
        if not has("stamp", f"cache-first-{corpus}", "entry_ms"):
            continue
        first = median("stamp", f"cache-first-{corpus}", "entry_ms")
        temporary = median("stamp", f"temp-first-{corpus}", "entry_ms")
        row("i. cache mode", f"{corpus}: first start→run_code / temporary mode", first / temporary,
            ("<=", 1.10),
            f"{first:.0f} vs {temporary:.0f} ms, n={count('stamp', f'cache-first-{corpus}', 'entry_ms')}")
    for corpus in ("many", "few"):
        if not has("version", corpus, "check_ms"):
            continue
        check = median("version", corpus, "check_ms")
        walk = median("version", corpus, "walk_ms")
        row("i. cache mode", f"{corpus}: the whole check of a version (beside the application), ms",
            check, None, f"{median('version', corpus, 'entries'):.0f} files and folders, listing "
            f"{median('version', corpus, 'listed_bytes') / 1024:.0f} KiB, n={count('version', corpus, 'check_ms')}")
        row("i. cache mode", f"{corpus}: the check / a bare walk of the same tree", check / walk,
            ("<=", 1.10), f"{check:.1f} vs {walk:.1f} ms: the walk is the floor of any check of "
            "every file's size")
        flushed = median("version", corpus, "flushed_ms")
        plain = median("version", corpus, "plain_ms")
        row("i. cache mode", f"{corpus}: extraction with every file flushed / without", flushed / plain,
            None, f"{flushed:.0f} vs {plain:.0f} ms in process, n={count('version', corpus, 'flushed_ms')}")
    if has("memory", "talven-tiny", "peak_committed"):
        parent = median("memory", "talven-tiny", "peak_committed")
        nsis = median("memory", "nsis-lzma-tiny", "peak_committed")
        row("i. cache mode", "1 MiB: parent's peak committed private / NSIS lzma", parent / nsis,
            ("<=", 1.00), f"{parent / mib:.1f} vs {nsis / mib:.1f} MiB (the d rows' runs)")
    if ran("private"):
        child = median("private", "memory-temp", "application_committed")
        in_cache = median("private", "memory-cache", "application_committed")
        host = median("private", "memory-host", "application_committed")
        host_stack = median("private", "memory-host-stack", "application_committed")
        row("i. cache mode", "400 MiB: committed private in run_code, child / bench-host.exe",
            child / host, ("<=", 1.10),
            f"{child / mib:.1f} vs {host / mib:.1f} MiB; cache mode, later start {in_cache / mib:.1f} MiB; "
            f"bench-host.exe with the launcher's stack reserve {host_stack / mib:.1f} MiB; "
            f"n={count('private', 'memory-temp', 'application_committed')}")
        # Wine commits a thread's whole stack reserve, Windows only what the thread touches: the
        # same host with the launcher's reserve leaves out what is wine's alone.
        row("i. cache mode", "400 MiB: the same, against bench-host.exe with the launcher's stack",
            child / host_stack, ("<=", 1.10),
            f"{child / mib:.1f} vs {host_stack / mib:.1f} MiB; the stack reserve alone: "
            f"{(host_stack - host) / mib:.1f} MiB committed under wine")

    # l. talven-pack's peak resident memory on a 500 MB application, against zstd's estimates for
    # the frame plus 64 MiB: the encoder's (level and long-distance matching) for packing, the
    # decoder's (the frame's window) for reading the launcher back.
    if ran("packmem"):
        app = median("packmem", "app", "bytes")
        bounds = {"pack": median("packmem", "estimate", "compress") + 64 * mib,
                  "list": median("packmem", "estimate", "decompress") + 64 * mib}
        bounds["verify"] = bounds["extract"] = bounds["list"]
        for mode in ("temporary", "cache"):
            for command in ("pack", "list", "verify", "extract"):
                peak = median("packmem", f"{mode}-{command}", "peak_bytes")
                row("l. packer memory", f"{app / 1e6:.0f} MB, {mode}: {command} / its bound",
                    peak / bounds[command], ("<=", 1.00),
                    f"{peak / mib:.0f} vs {bounds[command] / mib:.0f} MiB, "
                    f"n={count('packmem', f'{mode}-{command}', 'peak_bytes')}")
        # Packing at other levels: level 3 within its bound; level 19 (a cut of the folder) within
        # a quarter of the machine's memory, its bound shown beside.
        if has("packmem", "level3-pack", "peak_bytes"):
            peak = median("packmem", "level3-pack", "peak_bytes")
            bound = median("packmem", "estimate-3", "compress") + 64 * mib
            row("l. packer memory", f"{app / 1e6:.0f} MB, level 3: pack / its bound", peak / bound,
                ("<=", 1.00), f"{peak / mib:.0f} vs {bound / mib:.0f} MiB, "
                f"{median('packmem', 'level3-pack', 'wall_ms') / 1000:.1f} s, "
                f"n={count('packmem', 'level3-pack', 'peak_bytes')}")
        if has("packmem", "level19-pack", "peak_bytes"):
            cut = median("packmem", "cut", "bytes")
            peak = median("packmem", "level19-pack", "peak_bytes")
            bound = median("packmem", "estimate-19", "compress") + 64 * mib
            quarter = median("packmem", "machine", "memory_bytes") / 4
            row("l. packer memory", f"{cut / 1e6:.0f} MB cut, level 19: pack / a quarter of memory",
                peak / quarter, ("<=", 1.00),
                f"{peak / mib:.0f} vs {quarter / mib:.0f} MiB (its bound {bound / mib:.0f} MiB), "
                f"{median('packmem', 'level19-pack', 'wall_ms') / 1000:.1f} s, "
                f"n={count('packmem', 'level19-pack', 'peak_bytes')}")

    # m. the splash screen.
    if ran("splash"):
        null = median("splash", "null", "total_ms")
        paint = median("splash", "talven-splash-many", "splash_ms")
        row("m. splash", "first paint / an empty process start", paint / null, ("<=", 1.50),
            f"{paint:.0f} vs {null:.0f} ms, n={count('splash', 'talven-splash-many', 'splash_ms')}")
        # Under wine a process's first window costs far more than on Windows (the display
        # driver starts up in it), so the splash is also held to what a window costs there: an
        # empty process's first plain window, and a process that shows a layered window as the
        # splash does and nothing else.
        # Each round runs every program once, and this machine runs in phases that slow a whole
        # round: the ratio is taken within each round, and its median shown.
        for label, what in (("null-window", "an empty process's first plain window"),
                            ("layered", "a layered window alone (the reference)")):
            splash_runs = values.get(("splash", "talven-splash-many", "splash_ms"), [])
            seen_runs = values.get(("splash", label, "splash_ms"), [])
            if seen_runs and len(seen_runs) == len(splash_runs):
                seen = median("splash", label, "splash_ms")
                by_round = statistics.median(a / b for a, b in zip(splash_runs, seen_runs))
                row("m. splash", f"first paint / {what}, per round", by_round, None,
                    f"medians {paint:.0f} vs {seen:.0f} ms ({paint / seen:.3f}; "
                    f"{seen / null:.2f} x the empty process start), n={len(seen_runs)}")
        with_splash = median("splash", "talven-splash-many", "total_ms")
        without = median("splash", "talven-many", "total_ms")
        row("m. splash", "many: whole temporary-mode run, with / without", with_splash / without,
            ("<=", 1.05), f"{with_splash:.0f} vs {without:.0f} ms, n={count('splash', 'talven-many', 'total_ms')}")

    with open(header) as text:
        print(text.read().rstrip())
    widths = [max(len(r[i]) for r in rows) for i in range(5)]
    titles = ("benchmark", "case", "ratio", "target", "")
    widths = [max(w, len(t)) for w, t in zip(widths, titles)]
    line = lambda r: "  ".join(c.ljust(w) for c, w in zip(r[:5], widths)) + "  " + r[5]
    print(line(titles + ("figures",)))
    for r in rows:
        print(line(r))


if __name__ == "__main__":
    main()
