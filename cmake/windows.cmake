# Windows build: one self-contained GUI program, no resources, static runtime.
enable_testing()

set(VELMOR_SIZE_FLAGS -Os -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti
    -fno-asynchronous-unwind-tables -fno-ident)
target_compile_options(velmor_core PRIVATE ${VELMOR_SIZE_FLAGS})

add_executable(Velmor WIN32
  app/main.cpp
  platform/win32/strings.cpp
  platform/win32/files.cpp
  platform/win32/process.cpp
  platform/win32/system.cpp)
target_compile_options(Velmor PRIVATE -Wall -Wextra ${VELMOR_SIZE_FLAGS})
target_compile_definitions(Velmor PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN
  _WIN32_WINNT=0x0601)
target_compile_definitions(velmor_core PRIVATE _WIN32_WINNT=0x0601)
target_link_libraries(Velmor PRIVATE velmor_core)
target_link_options(Velmor PRIVATE -static -s -Wl,--gc-sections -Wl,--no-insert-timestamp
  -Wl,--build-id=none)

if(EXISTS ${CMAKE_SOURCE_DIR}/tests/wine/tools/CMakeLists.txt)
  add_subdirectory(tests/wine/tools)
endif()
