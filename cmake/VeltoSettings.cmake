# Common settings for every target of ours: one place, called by every CMakeLists.txt.
function(velto_target_settings target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_definitions(${target} PRIVATE
    QT_NO_CAST_FROM_ASCII
    QT_NO_KEYWORDS
    QT_NO_CONTEXTLESS_CONNECT
    QT_NO_URL_CAST_FROM_STRING
    QT_USE_QSTRINGBUILDER)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    # -Werror keeps its place in the options, so that builds with it share the compiler cache.
    set(werror "")
    if(VELTO_WERROR)
      set(werror -Werror)
    endif()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic ${werror} -Wno-missing-field-initializers)
  endif()
endfunction()

# One QtTest executable registered with CTest; tests run offscreen with their own temporary home.
function(velto_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  velto_target_settings(${name})
  target_link_libraries(${name} PRIVATE Qt6::Test velto_testsupport ${ARG_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELTO_SHARED_DIR=${CMAKE_SOURCE_DIR}/../shared;VELTO_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
    TIMEOUT 300)
endfunction()

# The undefined-behaviour sanitizer's one exception (a null check in a Qt header), explained in the
# file; clang only (GCC has no ignore-list). The path is given relative to the build folder, where
# Ninja runs the compiler: an absolute path would differ between clones and miss the compiler cache,
# which rewrites only the paths it knows as options.
function(velto_sanitizer_ignorelist out_flag)
  file(RELATIVE_PATH list ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR}/cmake/ubsan-ignorelist.txt)
  set(${out_flag} -fsanitize-ignorelist=${list} PARENT_SCOPE)
endfunction()

# AddressSanitizer + UndefinedBehaviorSanitizer for every target of the build (VELTO_SANITIZE, with
# GCC or clang; VELTO_BUILD_FUZZ with COVERAGE for the fuzzers' instrumentation, clang only). Clang's
# function sanitizer is left out: clang 14 cannot place its checks in coroutine frames.
function(velto_enable_sanitizers)
  cmake_parse_arguments(ARG "COVERAGE" "" "" ${ARGN})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(sanitizers address,undefined)
    if(ARG_COVERAGE)
      set(sanitizers fuzzer-no-link,address,undefined)
    endif()
    velto_sanitizer_ignorelist(ignore)
    add_compile_options(-fsanitize=${sanitizers} -fno-sanitize=function -fno-omit-frame-pointer ${ignore})
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT ARG_COVERAGE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  elseif(ARG_COVERAGE)
    message(FATAL_ERROR "VELTO_BUILD_FUZZ needs clang (-DCMAKE_CXX_COMPILER=clang++)")
  else()
    message(FATAL_ERROR "VELTO_SANITIZE needs GCC or clang")
  endif()
  add_link_options(-fsanitize=address,undefined)
endfunction()
