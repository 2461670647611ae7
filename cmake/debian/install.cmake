# Run by CPack in its staging install (DESTDIR, prefix /usr): the files only the package has.
set(dir "${CPACK_QUILLBOX_DEBIAN_DIR}")
# CPack gives its folder modes to the project's install rules only; the folders made here
# (usr/ among them, as this runs first) would take the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(mode FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND gzip -9 -n -c "${dir}/changelog" OUTPUT_FILE "${dir}/changelog.gz"
                COMMAND_ERROR_IS_FATAL ANY)
file(INSTALL "${dir}/copyright" "${dir}/changelog.gz"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/share/doc/quillbox" ${mode})
file(INSTALL "${dir}/quillbox" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/lintian/overrides" ${mode})
