# One static library per source folder: vireon_add_area(NAME DEPS ...) compiles src/NAME/*.cpp
# (without main.cpp) into vireon_NAME and links it to the given areas and packages.
#
# Each area's include root (build/include/vireon_NAME) holds one entry, NAME -> src/NAME, so
# "NAME/x.h" keeps its spelling while a library sees only its own headers and those of the
# areas it links: an include of any other area fails to compile.
function(vireon_add_area name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  string(REPLACE "/" "_" target "vireon_${name}")
  set(include_root ${PROJECT_BINARY_DIR}/include/${target})
  get_filename_component(link_parent ${include_root}/${name} DIRECTORY)
  file(MAKE_DIRECTORY ${link_parent})
  file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${name} ${include_root}/${name} SYMBOLIC)
  if(NOT sources)  # an area whose code has not landed yet
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${include_root})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${include_root})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# A test binary per area: tests/NAME/*_test.cpp linked to the area's library. MARIADB: its
# tests use the run's MariaDB server (the CTest fixture "mariadb" of tests/CMakeLists.txt).
function(vireon_add_tests name)
  cmake_parse_arguments(ARG "MARIADB" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" target "${name}_tests")
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} vireon_testing GTest::gtest_main GTest::gmock)
  set(properties ENVIRONMENT "VIREON_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_MARIADB)
    list(APPEND properties FIXTURES_REQUIRED mariadb
         ENVIRONMENT_MODIFICATION "VIREON_TEST_MARIADB=set:${VIREON_TEST_MARIADB_STATE}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
