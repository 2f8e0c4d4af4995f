# shellcheck shell=bash
# The compiler cache (sourced by build.sh and sanitize.sh; ROOT is the source
# tree). Where ccache is installed and no compiler launcher is chosen
# already, every compilation goes through it, so that a later run - another
# build folder, a sanitizer tree, a fresh clone in another folder - compiles
# again only what changed. CMake takes the launcher when it first configures
# a build folder.
if [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] && command -v ccache >/dev/null 2>&1; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  # Paths inside the tree count relative to it, so clones share the cache.
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
fi
