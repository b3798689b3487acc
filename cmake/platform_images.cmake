# Still and animated images and vector graphics decoded through platform libraries: WebP, HEIF/AVIF,
# JPEG XR, JPEG XL, SVG and WMF. The adapters live in the services floor, which is the one that links them.
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
pkg_check_modules(HEIF REQUIRED IMPORTED_TARGET libheif)
pkg_check_modules(JXL REQUIRED IMPORTED_TARGET libjxl libjxl_threads)
pkg_check_modules(JXR REQUIRED IMPORTED_TARGET libjxr)
pkg_check_modules(RSVG REQUIRED IMPORTED_TARGET librsvg-2.0 cairo)
pkg_check_modules(WMF REQUIRED IMPORTED_TARGET libwmf)
# Private: their headers stay with the adapters; a static library still passes them on to the linker.
target_link_libraries(lb_services PRIVATE PkgConfig::WEBP PkgConfig::HEIF PkgConfig::JXL PkgConfig::JXR
                                          PkgConfig::RSVG PkgConfig::WMF)
# The layout of libwmf's raster canvas is in libwmf's own copy of gd, whose headers include each other from
# their folder.
pkg_get_variable(WMF_INCLUDEDIR libwmf includedir)
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/platform/wmf_service.cpp PROPERTIES
                            INCLUDE_DIRECTORIES ${WMF_INCLUDEDIR}/libwmf/gd)
# The libraries alone, for bench/platform_images.sh (not part of the test run).
add_executable(bench_platform_images_bare ${CMAKE_SOURCE_DIR}/bench/platform_images/bare_decode.cpp)
target_link_libraries(bench_platform_images_bare PRIVATE PkgConfig::WEBP PkgConfig::HEIF PkgConfig::JXL)
