# Assembles Halcyra.app at the top of the build folder. The executable is linked
# straight into Contents/MacOS (src/app); this adds the info dictionary and the
# resources folder, and runs on every build so that the recorded commit is current.
set(HALCYRA_SERVICE_URL "" CACHE STRING "Address of the Halcyra service recorded in the bundle (optional)")
# Updates run only in a build that names where they come from and the Ed25519 public
# key (standard base64 of 32 bytes) they are signed with; without both they stay off
# and app.log says why.
set(HALCYRA_UPDATE_FEED_URL "" CACHE STRING "Update feed address recorded in the bundle (optional)")
set(HALCYRA_UPDATE_PUBLIC_KEY "" CACHE STRING "Update signing public key recorded in the bundle (optional)")

# The copyright line the About window shows (NSHumanReadableCopyright).
set(HALCYRA_COPYRIGHT "Copyright © 2026 The Halcyra developers. All rights reserved."
  CACHE STRING "Copyright line recorded in the bundle")

if(CMAKE_BUILD_TYPE STREQUAL "Release")
  set(HALCYRA_RELEASE_FLAG true)
else()
  set(HALCYRA_RELEASE_FLAG false)
endif()

add_custom_target(bundle ALL
  COMMAND ${CMAKE_COMMAND}
    -DAPP_DIR=${HALCYRA_APP_DIR}
    -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
    -DVERSION=${PROJECT_VERSION}
    -DRELEASE=${HALCYRA_RELEASE_FLAG}
    -DSERVICE_URL=${HALCYRA_SERVICE_URL}
    -DUPDATE_FEED_URL=${HALCYRA_UPDATE_FEED_URL}
    -DUPDATE_PUBLIC_KEY=${HALCYRA_UPDATE_PUBLIC_KEY}
    -DCOPYRIGHT=${HALCYRA_COPYRIGHT}
    -DEXECUTABLE=$<TARGET_FILE:halcyra-app>
    -DSTAMP=${PROJECT_BINARY_DIR}/bundle-info-inputs.txt
    -P ${PROJECT_SOURCE_DIR}/cmake/WriteInfoPlist.cmake
  COMMENT "Assembling Halcyra.app"
  VERBATIM)
add_dependencies(bundle halcyra-app)
