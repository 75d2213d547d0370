#!/usr/bin/env bash
# Installs the GStreamer packages that the comparison runs put beside the
# engine (scripts/bench.sh, scripts/impairment.sh), when any is missing. The
# build and the tests never need them.
set -euo pipefail
exec "$(dirname "$0")/install-deps.sh" gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
