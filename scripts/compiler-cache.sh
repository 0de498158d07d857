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
fi
