# Web addresses: libcurl, behind the download adapter of the services floor (src/platform/web_fetch.*).
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(lb_services PUBLIC PkgConfig::LIBCURL)
