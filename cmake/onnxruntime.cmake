# ONNX Runtime comes from scripts/setup's cache: the library from the npm
# package, the headers from Debian's newer -dev package. HALVANE_ONNXRUNTIME_DIR
# holds include/ and lib/.
set(HALVANE_ONNXRUNTIME_DIR "$ENV{HOME}/.cache/halvane/onnxruntime-1.30.0-h1.21" CACHE PATH
    "ONNX Runtime folder with include/ and lib/")
set(_ort_lib ${HALVANE_ONNXRUNTIME_DIR}/lib/libonnxruntime.so.1)
set(_ort_inc ${HALVANE_ONNXRUNTIME_DIR}/include)
if(NOT EXISTS ${_ort_lib} OR NOT EXISTS ${_ort_inc}/onnxruntime_cxx_api.h)
  message(FATAL_ERROR "ONNX Runtime not found in ${HALVANE_ONNXRUNTIME_DIR}: run scripts/setup")
endif()
# The programs load the library from a copy beside the build, found through
# an $ORIGIN-relative run path: they keep starting when the builder's cache
# is cleared, and for a user who cannot read the builder's home.
set(_ort_copy ${CMAKE_BINARY_DIR}/lib/libonnxruntime.so.1)
configure_file(${_ort_lib} ${_ort_copy} COPYONLY)
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${_ort_copy}
  IMPORTED_SONAME libonnxruntime.so.1
  INTERFACE_INCLUDE_DIRECTORIES ${_ort_inc})
