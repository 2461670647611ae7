# Run by CPack in its staging install (DESTDIR, prefix /usr): the files only the package has.
set(dir "${CPACK_QUILLBOX_DEBIAN_DIR}")
set(mode FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
execute_process(COMMAND gzip -9 -n -c "${dir}/changelog" OUTPUT_FILE "${dir}/changelog.gz"
                COMMAND_ERROR_IS_FATAL ANY)
file(INSTALL "${dir}/copyright" "${dir}/changelog.gz"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/share/doc/quillbox" ${mode})
file(INSTALL "${dir}/quillbox" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/lintian/overrides" ${mode})
