#!/usr/bin/env python3
"""Stand-in of the speed-test tool for the tests.

It runs the steps of the JSON file named by QUORVANE_CFST_SCRIPT, in order. Each step is an
object with one of these keys:
  "print": text         written as UTF-8, as given (line breaks are part of the text)
  "print_gbk": text     written in GBK
  "print_hex": hex      written as these bytes
  "sleep": seconds
  "write_result": text  written to result.csv in the working folder
  "exit": code          ends the tool with this code
  "hang": true          waits until it is ended
Before the steps it writes invocation.json (arguments, working folder, process id) to the
working folder. On SIGTERM it writes "terminated" to terminated.txt and then does what the
script's "on_term" says: "exit" (the default, code 143), or "ignore" (goes on, so that only a
kill ends it). Without other instructions it exits with code 0 after the last step.
"""
import json
import os
import signal
import sys
import time


def main():
    with open(os.environ["QUORVANE_CFST_SCRIPT"], encoding="utf-8") as handle:
        script = json.load(handle)
    with open("invocation.json", "w", encoding="utf-8") as handle:
        json.dump({"args": sys.argv[1:], "cwd": os.getcwd(), "pid": os.getpid()}, handle)

    on_term = script.get("on_term", "exit")

    def terminated(signum, frame):
        with open("terminated.txt", "w", encoding="utf-8") as marker:
            marker.write("terminated")
        if on_term == "exit":
            os._exit(143)

    signal.signal(signal.SIGTERM, terminated)
    out = sys.stdout.buffer
    for step in script.get("steps", []):
        if "print" in step:
            out.write(step["print"].encode("utf-8"))
        elif "print_gbk" in step:
            out.write(step["print_gbk"].encode("gbk"))
        elif "print_hex" in step:
            out.write(bytes.fromhex(step["print_hex"]))
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "write_result" in step:
            with open("result.csv", "w", encoding="utf-8", newline="") as result:
                result.write(step["write_result"])
        elif "exit" in step:
            out.flush()
            os._exit(step["exit"])
        elif "hang" in step:
            while True:
                time.sleep(3600)
        out.flush()
    out.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
