#!/bin/sh
# Runs a test program on a virtual X display with Mesa's software renderer.
# Each process starts its search for a free display number at its own
# offset, so tests run in parallel do not race for the same one.
start=$((100 + $$ % 4000))
exec xvfb-run -a -n "$start" -s "-screen 0 1280x1024x24" "$@"
