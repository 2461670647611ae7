# Release packaging: the AppStream metainfo (installed with the rest) and CPack's Debian
# package, built from the same install rules as `cmake --install`. The package preset
# installs under /usr, so the program folder is /usr/lib/quillbox.
#   cpack --preset package      (scripts/release runs it and collects the files in dist/)
# Packages come from that preset only: with another prefix the paths inside would be wrong.

# The AppStream id is the publisher's domain reversed, as AppStream asks of a desktop program
# (www.example.com gives com.example.quillbox); the desktop entry keeps its plain name, which
# the metainfo names as its launchable.
set(QUILLBOX_APPSTREAM_ID "" CACHE STRING "AppStream component id; empty: from QUILLBOX_HOME_SITE")
set(quillbox_appstream_id "${QUILLBOX_APPSTREAM_ID}")
if(NOT quillbox_appstream_id)
    string(REGEX REPLACE "^[A-Za-z]+://([^/:]+).*$" "\\1" quillbox_host "${QUILLBOX_HOME_SITE}")
    string(TOLOWER "${quillbox_host}" quillbox_host)
    string(REGEX REPLACE "^www\\." "" quillbox_host "${quillbox_host}")
    # AppStream asks for underscores where a domain has hyphens.
    string(REPLACE "-" "_" quillbox_host "${quillbox_host}")
    string(REPLACE "." ";" quillbox_labels "${quillbox_host}")
    list(REVERSE quillbox_labels)
    list(APPEND quillbox_labels quillbox)
    list(JOIN quillbox_labels "." quillbox_appstream_id)
endif()

# Dates come from SOURCE_DATE_EPOCH when it is set, so a release rebuilds to the same bytes.
string(TIMESTAMP QUILLBOX_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP QUILLBOX_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

configure_file(${CMAKE_CURRENT_LIST_DIR}/quillbox.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/metainfo/${quillbox_appstream_id}.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/metainfo/${quillbox_appstream_id}.metainfo.xml DESTINATION share/metainfo)

# The copyright file, the changelog and lintian's overrides belong to the package only, not
# to a per-user install: CPack runs debian/install.cmake in its staging install, and
# debian/strip.cmake on the staged files; `cmake --install` runs neither.
set(CPACK_QUILLBOX_DEBIAN_DIR ${CMAKE_BINARY_DIR}/debian)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${CPACK_QUILLBOX_DEBIAN_DIR}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${CPACK_QUILLBOX_DEBIAN_DIR}/changelog @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides ${CPACK_QUILLBOX_DEBIAN_DIR}/quillbox COPYONLY)
set(CPACK_QUILLBOX_STRIP ${CMAKE_STRIP})
set(CPACK_QUILLBOX_PROGRAM ${CMAKE_INSTALL_PREFIX}/${QUILLBOX_PROGRAM_DIR}/Quillbox)
set(CPACK_INSTALL_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/install.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/strip.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillbox)
set(CPACK_PACKAGE_VENDOR "Quillbox")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send SMS through Russian regional networks' web forms")
file(READ ${CMAKE_CURRENT_LIST_DIR}/debian/description CPACK_PACKAGE_DESCRIPTION)
# The desktop entries write the absolute program folder at install time: with DESTDIR staging
# CMAKE_INSTALL_PREFIX stays /usr, so no staging path gets into them.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quillbox author <${QUILLBOX_CONTACT_EMAIL}>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${QUILLBOX_HOME_SITE}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not seen by shlibdeps: the system's trust store, against which https addresses are checked,
# xdg-open for the manual's menu entry, and the fonts the windows are laid out for.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, fonts-liberation2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
