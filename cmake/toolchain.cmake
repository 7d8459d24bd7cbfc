# Compiler launcher and linker choices that make rebuilds fast. Both are optional: the build works
# without them, just slower.
option(KESTRIO_BUILD_TESTS "Build the test programs" ON)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  # base_dir makes cache keys independent of where the tree is checked out, so a fresh clone in
  # another folder still hits the cache.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=1 ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

set(KESTRIO_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined")
if(KESTRIO_SANITIZE)
  add_compile_options(-fsanitize=${KESTRIO_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KESTRIO_SANITIZE})
endif()
