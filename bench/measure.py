#!/usr/bin/env python3
"""Runs a command and prints 'SECONDS MAX_RSS_KB STATUS CPU_SECONDS' for it:
wall time, the peak resident memory of the process tree's largest process,
its exit status and the processor time (user and system) of the tree.
usage: measure.py COMMAND [ARGS...]"""
import os
import subprocess
import sys
import time

start = time.monotonic()
proc = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL)
_, status, usage = os.wait4(proc.pid, 0)
elapsed = time.monotonic() - start
cpu = usage.ru_utime + usage.ru_stime
print(f"{elapsed:.3f} {usage.ru_maxrss} {os.waitstatus_to_exitcode(status)} {cpu:.3f}")
