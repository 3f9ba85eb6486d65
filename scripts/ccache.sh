# Sourced by the build scripts: sets LAUNCH to the CMake arguments that compile through ccache
# when it is installed (empty otherwise) and the cache's settings.
# - Paths are taken relative to the checkout, so another clone's objects serve too.
# - Depend mode: a miss hashes the headers the compiler's own dependency file names instead of
#   running the preprocessor a second time; on an empty cache that saves about a sixth of the
#   compile's CPU time, and a hit is found as fast.
LAUNCH=()
if command -v ccache >/dev/null 2>&1; then
  LAUNCH=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
fi
