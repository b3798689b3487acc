# Documents, video and archives: the PDF engine (poppler), the media service (FFmpeg) and the archive library
# (libarchive), all adapters of the services floor.
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswscale libavutil)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(lb_services PUBLIC PkgConfig::POPPLER_CPP PkgConfig::FFMPEG PkgConfig::LIBARCHIVE)

# Video frame conversion under valgrind: swscale is not built with the sanitizers, so only valgrind sees its
# stores past a destination row. Release builds only (valgrind and the sanitizers do not mix).
find_program(LB_VALGRIND valgrind)
if(LB_VALGRIND AND NOT LIGHTBOX_SANITIZE AND NOT LIGHTBOX_TSAN AND NOT LIGHTBOX_FUZZ)
  enable_testing()
  add_test(NAME video_frames_valgrind
           COMMAND ${LB_VALGRIND} -q --error-exitcode=99 $<TARGET_FILE:test_src_formats_video>
                   --gtest_filter=VideoFrameSizes.*)
  set_tests_properties(video_frames_valgrind PROPERTIES TIMEOUT 300)
endif()
