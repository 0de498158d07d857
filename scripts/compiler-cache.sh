# Sourced by the build scripts (from the top of the source tree): sets
# `launcher` to the CMake arguments that run the compilers through ccache when
# it is installed (QV_CCACHE=0 turns it off), so rebuilds of one checkout and
# builds of another on the same machine share objects. Paths below the source
# tree are hashed relative to it and the build directory is left out of the
# hash, so a copy of the tree elsewhere (.ci/run's) hits the objects of this
# one (whose debug information then names the directory of the build that
# filled the cache). A fresh machine simply starts with an empty cache.
# ccache keys an object by the compiler's own list of the files it read
# (the depend mode): a miss costs the compile alone, where by default it
# would first run the preprocessor over the unit once more, about a tenth
# of every cold build's compile time.
launcher=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
if [ "${QV_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
  export CCACHE_DEPEND="${CCACHE_DEPEND:-true}"
  # ccache stores a unit's dependency file with the tree's paths made
  # relative only where the tree's path needs no escaping there; below a
  # blank (or another such character) they stay absolute, and another tree
  # that took the object would have ninja watch this tree's files instead of
  # its own, so that its later edits are not built. Such a tree keeps its
  # objects apart under a namespace: its own path, or the one its caller
  # names (.ci/run's copies share one).
  case "$PWD" in
    *[!A-Za-z0-9/._+-]*) export CCACHE_NAMESPACE="${CCACHE_NAMESPACE:-$PWD}" ;;
  esac
fi
