# Include roots. Sources include by folder ("lib/tuq_types.h"), so the folder
# of the project is never an include directory itself: each folder gets a
# root of its own under the build tree that holds only a link to it. A target
# sees the roots of the targets it links and no other, so an include of a
# layer it does not stand on fails the build.
function(qev_include_root target scope folder)
  string(REPLACE "/" "_" key "${folder}")
  set(root "${PROJECT_BINARY_DIR}/include_roots/${key}")
  get_filename_component(parent "${root}/${folder}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  if(NOT EXISTS "${root}/${folder}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} "${root}")
endfunction()

# Each subsystem folder is one library (static unless QEV_SHARED_LAYERS) made of every .cpp in it, so that
# adding a unit needs no edit of the build files. DEPENDS names the library
# right below it; the stack is one-way: lib <- net <- audio <- engine.
function(qev_subsystem_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(${name} ${QEV_LIBRARY_KIND} ${sources})
    qev_include_root(${name} PUBLIC "${folder}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    qev_include_root(${name} INTERFACE "${folder}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS} Threads::Threads)
  endif()
endfunction()

# The layers from the bottom; the programs stand on all of them.
set(QEV_LAYERS lib net audio engine)

# One test program per test folder, made of every .cpp in it. It sees the
# layer it tests (with what that stands on), the shared test tools, its own
# folder and the test folders of the layers below, whose helpers it may use.
function(qev_test_suite name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(layer "${folder}" NAME)
  add_executable(${name} ${sources})
  qev_include_root(${name} PRIVATE "${folder}")
  foreach(lower IN LISTS QEV_LAYERS)
    if(lower STREQUAL layer)
      break()
    endif()
    if(EXISTS "${PROJECT_SOURCE_DIR}/tests/${lower}")
      qev_include_root(${name} PRIVATE "tests/${lower}")
    endif()
  endforeach()
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} qev_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    QEV_TEST_SUPPORT_DIR="${PROJECT_SOURCE_DIR}/tests/support"
    QEV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
endfunction()
