# Compiler cache, linker and sanitizers for every target of ours.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

find_program(LLD_PROGRAM ld.lld)
if(LLD_PROGRAM)
  add_link_options(-fuse-ld=lld)
endif()

# Disk, not time, is what a clean CI machine runs short of: the test programs
# carry full debug information. Compressing it where programs are linked, and
# archives that only point at their objects, keep a build near half its size
# without touching what the compiler sees (so the compiler cache stays valid).
add_link_options(-Wl,--compress-debug-sections=zlib)
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# Line tables are all a stack trace or a sanitizer report needs, and make
# the compiler's debug output a fraction of -g's; CI builds with them.
option(HALVANE_LINE_TABLES "Debug information as line tables only (-g1)" OFF)
if(HALVANE_LINE_TABLES)
  foreach(lang C CXX)
    string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endforeach()
endif()

if(HALVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Instrumented objects are twice the size; compress their debug sections
  # too, and keep the compiler's temporary assembly out of /tmp.
  add_compile_options(-gz -pipe)
endif()

# Every file is compiled as threaded code (some libraries' flags say so
# anyway), so one precompiled header fits them all.
add_compile_options(-pthread)
add_link_options(-pthread)

# Standalone Asio with C++20 coroutines; clang-based tools need these spelled out.
# Asio decides between aligned_alloc and operator new by whether a standard
# header came before it; pinning the choice keeps every file allocating and
# freeing Asio's memory the same way. Each thread keeps eight freed coroutine
# frames and handlers of each kind for reuse instead of two: a streamed event
# passes through more nested frames than two, and with two most of them went
# back to malloc (1 400 instructions an event). The size is part of Asio's
# per-thread layout, so it is set here, once, for every file.
add_compile_definitions(ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1
                        ASIO_HAS_STD_ALIGNED_ALLOC=1 ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)

set(HALVANE_WARNINGS -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # g++ 12 reports copies into a std::string's own buffer as out of bounds,
  # overflowing or overlapping once enough of <string> is inlined (GCC bugs
  # 105329 and 105651, fixed in 13); with the precompiled header it does so
  # in a dozen correct files.
  list(APPEND HALVANE_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ misreads Asio's coroutine frame allocator as a mismatched new/delete
  # pair once a frame's allocation is inlined at -O2; the pair does match.
  # Which files it hits changes with what a batch of files inlines, so the
  # warning is off everywhere rather than file by file.
  list(APPEND HALVANE_WARNINGS -Wno-mismatched-new-delete)
endif()
if(HALVANE_SANITIZE)
  # The sanitizers' instrumentation makes g++ 12 report uninitialised reads
  # inside the standard library (std::regex, std::function) that are not there.
  list(APPEND HALVANE_WARNINGS -Wno-maybe-uninitialized)
endif()
