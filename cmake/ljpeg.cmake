# 12-bit DCT JPEG for the lossless/12-bit JPEG codecs (src/formats/ljpeg): GDCM's 12-bit IJG build, whose
# symbols carry their own prefix. Its headers sit in a folder that also holds a jpeglib.h, so only the one
# source that wraps it sees them.
find_library(GDCMJPEG12_LIBRARY NAMES gdcmjpeg12 REQUIRED)
find_path(GDCM_INCLUDE_DIR NAMES gdcmjpeg/12/jpeglib.h PATH_SUFFIXES gdcm-3.0 REQUIRED)
target_link_libraries(lb_fmt_ljpeg PUBLIC ${GDCMJPEG12_LIBRARY})
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/formats/ljpeg/ljpeg12.cpp APPEND PROPERTY
             INCLUDE_DIRECTORIES ${GDCM_INCLUDE_DIR})
