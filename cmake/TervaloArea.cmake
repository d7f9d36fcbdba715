# tervalo_area(<name> [DIRS <subfolders...>] [EXCLUDE <regex>]
#              [DEPS <targets...>] [SOURCES <extra sources...>])
# Builds the static library tervalo_<name> from every .cpp below the calling
# folder (or below the given DIRS only), so adding a file needs no CMake edit.
# Subfolders that an earlier call of the same folder took with DIRS are left
# out of a call without DIRS. EXCLUDE drops the sources whose path matches
# (files that another target compiles). DEPS are the libraries whose headers
# the area includes, each below it in the layer stack (ctest -R LayerStack).
function(tervalo_area name)
  cmake_parse_arguments(A "" "EXCLUDE" "DIRS;DEPS;SOURCES" ${ARGN})
  set(srcs)
  set(roots)
  if(A_DIRS)
    foreach(dir ${A_DIRS})
      file(GLOB_RECURSE dir_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
      list(APPEND srcs ${dir_srcs})
      list(APPEND roots ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
      set_property(DIRECTORY APPEND PROPERTY TERVALO_TAKEN_DIRS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/)
    endforeach()
  else()
    file(GLOB_RECURSE all_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    get_property(taken DIRECTORY PROPERTY TERVALO_TAKEN_DIRS)
    foreach(src ${all_srcs})
      set(free TRUE)
      foreach(dir ${taken})
        string(FIND "${src}" "${dir}" at)
        if(at EQUAL 0)
          set(free FALSE)
        endif()
      endforeach()
      if(free)
        list(APPEND srcs ${src})
      endif()
    endforeach()
    list(APPEND roots ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${A_EXCLUDE}")
  endif()
  list(APPEND srcs ${A_SOURCES})
  foreach(extra ${A_SOURCES})
    get_filename_component(extra_dir ${extra} DIRECTORY)
    list(APPEND roots ${extra_dir})
  endforeach()
  list(REMOVE_DUPLICATES roots)
  if(NOT srcs)
    set(empty ${CMAKE_CURRENT_BINARY_DIR}/empty_${name}.cpp)
    file(WRITE ${empty} "// This area has no sources yet.\n")
    set(srcs ${empty})
  endif()
  add_library(tervalo_${name} STATIC ${srcs})
  target_include_directories(tervalo_${name} PUBLIC
    ${PROJECT_SOURCE_DIR}
    ${PROJECT_SOURCE_DIR}/include
    ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(tervalo_${name} PUBLIC ${A_DEPS})
  # The folders whose headers are the area's, for the link-graph check.
  set_property(TARGET tervalo_${name} PROPERTY TERVALO_AREA_ROOTS ${roots})
endfunction()

# tervalo_test_area(<name> [FOLDER <folder below tests/>] [DEPS <targets...>])
# One GoogleTest executable per test folder (the folder is <name> unless
# given); suites are selected by ctest -R.
function(tervalo_test_area name)
  cmake_parse_arguments(A "" "FOLDER" "DEPS" ${ARGN})
  if(NOT A_FOLDER)
    set(A_FOLDER ${name})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${A_FOLDER}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(tervalo_${name}_tests ${srcs})
  target_link_libraries(tervalo_${name}_tests PRIVATE ${A_DEPS} tervalo_test_support
                        GTest::gtest GTest::gmock GTest::gtest_main)
  # The timeout guards against hangs: the longest end-to-end accuracy test
  # takes about 230 s on two busy cores.
  gtest_discover_tests(tervalo_${name}_tests
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${A_FOLDER}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 900)
endfunction()
