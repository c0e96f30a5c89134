# Writes Contents/Info.plist of the bundle (run in script mode by the bundle target).
# Inputs: APP_DIR, SOURCE_DIR, VERSION, RELEASE (true/false), SERVICE_URL, COPYRIGHT,
# EXECUTABLE, STAMP.

function(xml_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

find_package(Git QUIET)
set(sha "")
set(build_number "0")
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE sha OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(sha "")
  endif()
  # The number of commits is a build number that only grows along main.
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD WORKING_DIRECTORY ${SOURCE_DIR}
    OUTPUT_VARIABLE count OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND count MATCHES "^[0-9]+$")
    set(build_number "${count}")
  endif()
endif()

set(plist "${APP_DIR}/Contents/Info.plist")
file(MAKE_DIRECTORY "${APP_DIR}/Contents/Resources")

# Everything but the build time; the file is rewritten only when this changes or
# the executable was relinked, so a no-op build keeps its recorded time.
set(stable "${VERSION}|${build_number}|${sha}|${RELEASE}|${SERVICE_URL}|${UPDATE_FEED_URL}|${UPDATE_PUBLIC_KEY}|${COPYRIGHT}")
set(stamp_file "${STAMP}")
if(EXISTS "${plist}" AND EXISTS "${stamp_file}" AND NOT "${EXECUTABLE}" IS_NEWER_THAN "${plist}")
  file(READ "${stamp_file}" previous)
  if(previous STREQUAL stable)
    return()
  endif()
endif()

string(TIMESTAMP built_at "%Y-%m-%dT%H:%M:%SZ" UTC)
xml_escape(service_url "${SERVICE_URL}")
set(service_entry "")
if(NOT SERVICE_URL STREQUAL "")
  set(service_entry "\t<key>HalcyraServiceURL</key>\n\t<string>${service_url}</string>\n")
endif()
set(update_entries "")
foreach(pair "HalcyraUpdateFeedURL;UPDATE_FEED_URL" "HalcyraUpdatePublicKey;UPDATE_PUBLIC_KEY")
  list(GET pair 0 key)
  list(GET pair 1 variable)
  if(NOT "${${variable}}" STREQUAL "")
    xml_escape(value "${${variable}}")
    string(APPEND update_entries "\t<key>${key}</key>\n\t<string>${value}</string>\n")
  endif()
endforeach()
set(copyright_entry "")
if(NOT COPYRIGHT STREQUAL "")
  xml_escape(copyright "${COPYRIGHT}")
  set(copyright_entry "\t<key>NSHumanReadableCopyright</key>\n\t<string>${copyright}</string>\n")
endif()
set(sha_entry "")
if(NOT sha STREQUAL "")
  set(sha_entry "\t<key>HalcyraGitSHA</key>\n\t<string>${sha}</string>\n")
endif()

file(WRITE "${plist}.tmp"
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">
<plist version=\"1.0\">
<dict>
\t<key>CFBundleExecutable</key>
\t<string>Halcyra</string>
\t<key>CFBundleIdentifier</key>
\t<string>com.halcyra.app</string>
\t<key>CFBundleName</key>
\t<string>Halcyra</string>
\t<key>CFBundlePackageType</key>
\t<string>APPL</string>
\t<key>CFBundleShortVersionString</key>
\t<string>${VERSION}</string>
\t<key>CFBundleVersion</key>
\t<string>${build_number}</string>
\t<key>HalcyraBuiltAt</key>
\t<string>${built_at}</string>
${copyright_entry}${sha_entry}${service_entry}${update_entries}\t<key>HalcyraRelease</key>
\t<${RELEASE}/>
</dict>
</plist>
")
file(RENAME "${plist}.tmp" "${plist}")
file(WRITE "${stamp_file}" "${stable}")
