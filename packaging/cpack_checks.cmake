# Read by cpack before it makes a package (CPACK_PROJECT_CONFIG_FILE).
#
# The package puts the message catalogues in CPACK_HDRMEND_PACKAGE_LOCALEDIR,
# and its tool must look for them there. The directory the tool looks in is
# compiled into it (HDRMEND_LOCALEDIR), so a build tree configured with
# another one, as a tree that was installed to a prefix of its own keeps in
# its cache, cannot be packaged: the package would hold that directory and
# a tool that looks in it.
if(NOT CPACK_HDRMEND_LOCALEDIR STREQUAL CPACK_HDRMEND_PACKAGE_LOCALEDIR)
  message(FATAL_ERROR
    "This build's tool looks for its message catalogues in ${CPACK_HDRMEND_LOCALEDIR} "
    "(HDRMEND_LOCALEDIR); the package puts them in ${CPACK_HDRMEND_PACKAGE_LOCALEDIR}. "
    "Configure the build again with `cmake --preset default` (or "
    "-DHDRMEND_LOCALEDIR=${CPACK_HDRMEND_PACKAGE_LOCALEDIR}), build it and run cpack again.")
endif()
