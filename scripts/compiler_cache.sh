# shellcheck shell=bash
# The compiler cache (sourced by build.sh and sanitize.sh; ROOT is the source
# tree). Where ccache is installed and can write its cache, every compilation
# goes through it, so that a later run - another build folder, a sanitizer
# tree, a fresh clone in another folder - compiles again only what changed.
# A launcher chosen in the environment is kept. CACHE_ARGS carries the choice
# to every configure, so that a build folder configured by one user (root,
# say) never keeps a launcher that another user cannot run.
CACHE_ARGS=()
if [ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
  CACHE_ARGS=(-DCMAKE_C_COMPILER_LAUNCHER="${CMAKE_C_COMPILER_LAUNCHER:-}"
              -DCMAKE_CXX_COMPILER_LAUNCHER="$CMAKE_CXX_COMPILER_LAUNCHER")
else
  launcher=""
  if command -v ccache >/dev/null 2>&1; then
    cache_dir=$(ccache --get-config cache_dir 2>/dev/null || true)
    if [ -n "$cache_dir" ] && mkdir -p "$cache_dir" 2>/dev/null && [ -w "$cache_dir" ]; then
      launcher=ccache
      # Paths inside the tree count relative to it, so clones share the cache.
      export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
    fi
  fi
  CACHE_ARGS=(-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
fi
