# The library for other programs: liblightbox.so (the public interface of include/lightbox/ over the
# floors), its CMake package and pkg-config file, the examples' consumer test, the Python module and the
# API reference (`docs` target).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(LB_VERSION_PATCH "${PROJECT_VERSION_PATCH}")
if("${LB_VERSION_PATCH}" STREQUAL "")
  set(LB_VERSION_PATCH 0)
endif()
set(LIGHTBOX_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${LB_VERSION_PATCH})
# Versioning rule (README "Using the library"): while the major version is 0 every minor release may change
# the ABI, so the SONAME carries major and minor; from 1.0 on it carries the major only.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(LIGHTBOX_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(LIGHTBOX_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

# Nlohmann's JSON builds the metadata tree in the dispatch floor.
target_link_libraries(lb_io PUBLIC nlohmann_json::nlohmann_json)

# The public interface as a floor of its own, for the tests (which link the static floors).
lb_floor(lb_api DIRS api SEES io formats codecs metadata platform streams image os LINKS lb_io)
target_include_directories(lb_api PUBLIC ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(lb_api PRIVATE LIGHTBOX_VERSION_STRING="${LIGHTBOX_VERSION}")

# The shared library compiles the same sources with only the public declarations visible; the floors'
# symbols stay inside it (--exclude-libs), so it exports the API and nothing else.
file(GLOB LB_API_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/api/*.cpp)
list(FILTER LB_API_SOURCES EXCLUDE REGEX "(_test|_fuzz)\\.cpp$")
set(LB_BUILD_SHARED ON)
if(LIGHTBOX_FUZZ)
  set(LB_BUILD_SHARED OFF)
endif()
if(LB_BUILD_SHARED)
  add_library(lightbox_shared SHARED ${LB_API_SOURCES})
  target_include_directories(lightbox_shared PRIVATE ${LB_FLOOR_ROOTS}/lb_api
                             PUBLIC $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>
                                    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_definitions(lightbox_shared PRIVATE LIGHTBOX_BUILDING_LIBRARY
                             LIGHTBOX_VERSION_STRING="${LIGHTBOX_VERSION}")
  target_compile_features(lightbox_shared PUBLIC cxx_std_20)
  target_link_libraries(lightbox_shared PRIVATE lb_io)
  if(NOT LIGHTBOX_SANITIZE AND NOT LIGHTBOX_TSAN)
    target_link_options(lightbox_shared PRIVATE -Wl,--no-undefined)
  endif()
  target_link_options(lightbox_shared PRIVATE -Wl,--exclude-libs,ALL)
  set_target_properties(lightbox_shared PROPERTIES
    OUTPUT_NAME lightbox EXPORT_NAME lightbox
    VERSION ${LIGHTBOX_VERSION} SOVERSION ${LIGHTBOX_SOVERSION}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  add_library(Lightbox::lightbox ALIAS lightbox_shared)

  install(TARGETS lightbox_shared EXPORT LightboxTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/lightbox DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
          FILES_MATCHING PATTERN "*.h")
  install(EXPORT LightboxTargets NAMESPACE Lightbox:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Lightbox)
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/LightboxConfig.cmake.in
                                ${CMAKE_BINARY_DIR}/LightboxConfig.cmake
                                INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Lightbox)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/LightboxConfigVersion.cmake
                                   VERSION ${LIGHTBOX_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/LightboxConfig.cmake ${CMAKE_BINARY_DIR}/LightboxConfigVersion.cmake
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Lightbox)
  # The .pc file finds the prefix from where it lies, so `cmake --install --prefix DIR` needs no
  # reconfiguring.
  file(RELATIVE_PATH LB_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/lightbox.pc.in ${CMAKE_BINARY_DIR}/lightbox.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/lightbox.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()

# API reference: `cmake --build build --target docs` (make docs) writes build/docs/html.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(DOXYGEN_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/docs)
  set(DOXYGEN_PROJECT_NAME Lightbox)
  set(DOXYGEN_PROJECT_NUMBER ${LIGHTBOX_VERSION})
  set(DOXYGEN_GENERATE_LATEX NO)
  set(DOXYGEN_EXTRACT_ALL NO)
  set(DOXYGEN_WARN_IF_UNDOCUMENTED YES)
  set(DOXYGEN_WARN_AS_ERROR NO)
  set(DOXYGEN_PREDEFINED LIGHTBOX_API=)
  set(DOXYGEN_EXCLUDE_SYMBOLS "Impl")
  doxygen_add_docs(docs ${CMAKE_SOURCE_DIR}/include/lightbox COMMENT "API reference in build/docs/html")
endif()

# Late steps, once every target of the tree exists (the floors, the tests and the tools are made after
# this file is read): the static floors become position-independent so the shared library can hold them,
# without the cost of interposable calls; the API's tests link it.
function(lb_library_finish)
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      set_target_properties(${t} PROPERTIES POSITION_INDEPENDENT_CODE ON)
      target_compile_options(${t} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-semantic-interposition>)
    endif()
  endforeach()
  if(TARGET test_src_api)
    target_link_libraries(test_src_api PRIVATE lb_api)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL lb_library_finish)

# Consumers: the examples built out of tree against an installed prefix (CMake package and pkg-config).
# Not in the sanitizer builds, whose library needs the sanitizer runtime in every program using it.
if(LB_BUILD_SHARED AND NOT LIGHTBOX_SANITIZE AND NOT LIGHTBOX_TSAN)
  set(LB_TEST_CORPUS ${CMAKE_SOURCE_DIR}/../shared/corpus)
  if(DEFINED ENV{LIGHTBOX_CORPUS_DIR})
    set(LB_TEST_CORPUS $ENV{LIGHTBOX_CORPUS_DIR})
  endif()
  add_test(NAME library_consumer
           COMMAND bash ${CMAKE_SOURCE_DIR}/examples/consumer_test.sh ${CMAKE_BINARY_DIR} ${LB_TEST_CORPUS})
  set_tests_properties(library_consumer PROPERTIES TIMEOUT 300)
endif()
