# Windows build: one self-contained GUI program, no resources, static runtime.
enable_testing()

set(VELMOR_SIZE_FLAGS -Os -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti
    -fno-asynchronous-unwind-tables -fno-ident)
target_compile_options(velmor_core PRIVATE ${VELMOR_SIZE_FLAGS})

# The Windows side of platform/platform.h.
add_library(velmor_platform_win32 OBJECT
  platform/win32/strings.cpp
  platform/win32/files.cpp
  platform/win32/process.cpp
  platform/win32/system.cpp
  platform/win32/runtime.cpp)
target_compile_options(velmor_platform_win32 PRIVATE -Wall -Wextra ${VELMOR_SIZE_FLAGS})
target_compile_definitions(velmor_platform_win32 PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN
  _WIN32_WINNT=0x0601)
target_link_libraries(velmor_platform_win32 PUBLIC velmor_core)

add_executable(Velmor WIN32 app/main.cpp)
target_compile_options(Velmor PRIVATE -Wall -Wextra ${VELMOR_SIZE_FLAGS})
target_link_libraries(Velmor PRIVATE velmor_platform_win32 velmor_core)
target_link_options(Velmor PRIVATE -static -s -Wl,--gc-sections -Wl,--no-insert-timestamp
  -Wl,--build-id=none)
# The link map beside the program says which library members went in and why;
# tests/wine/test_binary.py refuses the exception runtime and the prebuilt
# std::string there, which the stripped program no longer shows.
target_link_options(Velmor PRIVATE -Wl,-Map=$<TARGET_FILE_DIR:Velmor>/Velmor.map)
set_property(TARGET Velmor APPEND PROPERTY ADDITIONAL_CLEAN_FILES
  $<TARGET_FILE_DIR:Velmor>/Velmor.map)

# Each test_*.py of the calling folder as the ctest test PREFIX_test_NAME,
# run there with unittest, with the environment ENV (NAME=VALUE;...) and a
# timeout of 10 minutes.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
function(velmor_python_tests prefix env)
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.py)
  foreach(file ${files})
    get_filename_component(name ${file} NAME_WE)
    add_test(NAME ${prefix}_${name}
      COMMAND ${Python3_EXECUTABLE} -m unittest -v ${name}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${prefix}_${name} PROPERTIES TIMEOUT 600
      ENVIRONMENT "${env};PYTHONDONTWRITEBYTECODE=1")
  endforeach()
endfunction()

add_subdirectory(tests/wine)
add_subdirectory(tests/release)
add_subdirectory(bench)

add_test(NAME reproducible_build
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/reproducible/check.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(reproducible_build PROPERTIES TIMEOUT 600)
