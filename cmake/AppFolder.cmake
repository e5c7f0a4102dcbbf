# Writes the files of the app folder that are not build products: Info.plist, the server's
# package.json and its web app folder. The programs themselves are built straight into
# Contents/MacOS and Contents/Helpers by their own targets.
configure_file(${CMAKE_SOURCE_DIR}/cmake/Info.plist.in ${ASTRELO_APP_DIR}/Contents/Info.plist @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/package.json.in ${ASTRELO_APP_HELPERS_DIR}/package.json @ONLY)
file(GLOB_RECURSE ASTRELO_DIST_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/server/dist/*)
set(ASTRELO_DIST_OUTPUTS)
foreach (src ${ASTRELO_DIST_FILES})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/server/dist ${src})
    set(dst ${ASTRELO_APP_HELPERS_DIR}/dist/${rel})
    add_custom_command(OUTPUT ${dst} COMMAND ${CMAKE_COMMAND} -E copy ${src} ${dst} DEPENDS ${src})
    list(APPEND ASTRELO_DIST_OUTPUTS ${dst})
endforeach ()
add_custom_target(app_folder ALL DEPENDS ${ASTRELO_DIST_OUTPUTS})
