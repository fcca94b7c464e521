# Host build: the behaviour against the recording stand-in, with GoogleTest.
enable_testing()
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

file(GLOB HOST_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/host/*_test.cpp)
add_executable(host_tests ${HOST_TESTS} platform/fake/fake.cpp)
target_link_libraries(host_tests PRIVATE velmor_core GTest::gtest_main)
target_compile_definitions(host_tests PRIVATE
  VELMOR_ICON_FILE="${CMAKE_SOURCE_DIR}/assets/velmor.ico"
  VELMOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

include(GoogleTest)
gtest_discover_tests(host_tests DISCOVERY_TIMEOUT 30)

add_test(NAME icon_container
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/icon/check_icon.py
          ${CMAKE_SOURCE_DIR}/assets/velmor.ico --regenerate)
