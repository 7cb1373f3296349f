# Cross-compiles the agent and its tests for Windows x86-64 with MinGW-w64
# (the posix thread model: std::thread and std::mutex need it).
# Tests run under Wine through scripts/wine-run.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RH_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RH_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RH_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RH_MINGW_TRIPLE}-windres)
# LLVM's archiver indexes our large COFF objects in a blink where binutils
# spends some 10 s on each (twice: ar, then ranlib); binutils stays the fallback.
find_program(RH_LLVM_AR llvm-ar)
find_program(RH_LLVM_RANLIB llvm-ranlib)
if(RH_LLVM_AR AND RH_LLVM_RANLIB)
  set(CMAKE_AR ${RH_LLVM_AR} CACHE FILEPATH "")
  set(CMAKE_RANLIB ${RH_LLVM_RANLIB} CACHE FILEPATH "")
else()
  set(CMAKE_AR ${RH_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
  set(CMAKE_RANLIB ${RH_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
endif()

# Libraries and headers come from the MinGW sysroot only; programs (cmake's
# helpers) from the host. The two header-only libraries that serve both
# targets are handed over below; nothing else from the host leaks in.
set(CMAKE_FIND_ROOT_PATH /usr/${RH_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost and nlohmann-json are header-only and serve both targets. Adding
# /usr/include itself would put glibc's headers ahead of MinGW's, so the build
# sees only those two folders, through links in a folder of their own.
set(RH_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(dir boost nlohmann)
  if(NOT EXISTS ${RH_HOST_HEADERS}/${dir})
    file(MAKE_DIRECTORY ${RH_HOST_HEADERS})
    file(CREATE_LINK /usr/include/${dir} ${RH_HOST_HEADERS}/${dir} SYMBOLIC)
  endif()
endforeach()
set(RH_BOOST_INCLUDE ${RH_HOST_HEADERS} CACHE PATH "Boost headers (header-only use)")
set(RH_NLOHMANN_INCLUDE ${RH_HOST_HEADERS} CACHE PATH "nlohmann-json headers")

# Test executables (gtest_discover_tests, ctest) run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
