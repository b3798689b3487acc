# The Python module `lightbox` (pybind11 over liblightbox.so), built into build/python/ where the tests
# import it, and installed into the interpreter's dist-packages under the prefix. Built for Debian's own
# interpreter, /usr/bin/python3, which has NumPy, pytest and Dask (a python3 earlier on PATH, such as a
# pyenv one, has none of them). Not in the fuzzing and sanitizer builds: an instrumented module cannot be
# loaded into an uninstrumented interpreter.
if(TARGET lightbox_shared AND NOT LIGHTBOX_SANITIZE AND NOT LIGHTBOX_TSAN)
  if(NOT DEFINED Python_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python_EXECUTABLE /usr/bin/python3)
  endif()
  set(PYBIND11_FINDPYTHON ON)
  find_package(Python 3 COMPONENTS Interpreter Development.Module)
  find_package(pybind11 CONFIG QUIET)
  if(NOT Python_FOUND OR NOT pybind11_FOUND)
    message(WARNING "pybind11 or the Python headers are missing: the Python module is not built "
                    "(scripts/install-deps.sh installs them)")
  else()
    set(LB_PY_DIR ${CMAKE_BINARY_DIR}/python)
    pybind11_add_module(lightbox_python MODULE ${CMAKE_SOURCE_DIR}/python/lightbox_module.cpp)
    target_link_libraries(lightbox_python PRIVATE lightbox_shared)
    set(LB_PY_SITE ${CMAKE_INSTALL_LIBDIR}/python${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}/dist-packages)
    file(RELATIVE_PATH LB_PY_TO_LIB /p/${LB_PY_SITE}/lightbox /p/${CMAKE_INSTALL_LIBDIR})
    set_target_properties(lightbox_python PROPERTIES
      OUTPUT_NAME _lightbox LIBRARY_OUTPUT_DIRECTORY ${LB_PY_DIR}/lightbox
      INSTALL_RPATH "$ORIGIN/${LB_PY_TO_LIB}")
    file(GLOB LB_PY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/python/lightbox/*.py)
    set(LB_PY_COPIES "")
    foreach(f ${LB_PY_SOURCES})
      get_filename_component(n ${f} NAME)
      add_custom_command(OUTPUT ${LB_PY_DIR}/lightbox/${n} DEPENDS ${f}
                         COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} ${LB_PY_DIR}/lightbox/${n})
      list(APPEND LB_PY_COPIES ${LB_PY_DIR}/lightbox/${n})
    endforeach()
    add_custom_target(lightbox_python_sources ALL DEPENDS ${LB_PY_COPIES})
    add_dependencies(lightbox_python lightbox_python_sources)
    install(TARGETS lightbox_python LIBRARY DESTINATION ${LB_PY_SITE}/lightbox)
    install(FILES ${LB_PY_SOURCES} DESTINATION ${LB_PY_SITE}/lightbox)

    # pytest suites, one ctest entry each (they run in parallel).
    set(LB_PY_CORPUS ${CMAKE_SOURCE_DIR}/../shared/corpus)
    if(DEFINED ENV{LIGHTBOX_CORPUS_DIR})
      set(LB_PY_CORPUS $ENV{LIGHTBOX_CORPUS_DIR})
    endif()
    file(GLOB LB_PY_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/python/tests/test_*.py)
    foreach(t ${LB_PY_TESTS})
      get_filename_component(n ${t} NAME_WE)
      add_test(NAME python_${n}
               COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider ${t})
      # The probe tool (made after this file is read) decodes the C++ side of the comparisons.
      set(env "PYTHONPATH=${LB_PY_DIR}" "LB_CORPUS_DIR=${LB_PY_CORPUS}" "LB_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
              "LB_PROBE=$<TARGET_FILE:lightbox-probe>")
      set_tests_properties(python_${n} PROPERTIES ENVIRONMENT "${env}" TIMEOUT 300)
    endforeach()
  endif()
endif()
