#!/bin/sh
# Serves the web export beside this folder on this computer only.
# Usage: usbwebserver/serve.sh [port]   then open http://127.0.0.1:PORT/
cd "$(dirname "$0")/.." || exit 1
exec python3 -m http.server --bind 127.0.0.1 "${1:-8080}"
