# DICOM transfer syntaxes beyond the shared codecs: JPEG-LS through CharLS.
pkg_check_modules(CHARLS REQUIRED IMPORTED_TARGET charls)
target_link_libraries(lb_fmt_dicom PUBLIC PkgConfig::CHARLS)
