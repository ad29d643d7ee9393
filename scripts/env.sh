# Sourced by every script: the project's root, and the Node it runs with. When set-up
# has put a Node of its own into .tools/node (the machine's is missing or too old), that
# one goes first on PATH, for the scripts and for everything they start (CMake, Vite).
QUORVANE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Where build.sh, run.sh and bench.sh build (the tests expect the default, build/).
QUORVANE_BUILD_DIR="${QUORVANE_BUILD_DIR:-build}"
QUORVANE_NODE_PREFIX="${QUORVANE_NODE_PREFIX:-$QUORVANE_ROOT/.tools/node}"
if [ -x "$QUORVANE_NODE_PREFIX/bin/node" ]; then
  case ":$PATH:" in
    *":$QUORVANE_NODE_PREFIX/bin:"*) ;;
    *) PATH="$QUORVANE_NODE_PREFIX/bin:$PATH" ;;
  esac
  export PATH
fi
